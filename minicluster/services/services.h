// The files of this folder, each of which adds its procedures to a program.
#pragma once

#include "minicluster/services/program.h"
#include "proto/fileserver.pb.h"
#include "proto/zivu.pb.h"

namespace vekt::fs::minicluster {

// The file server.
void AddAttributeProcedures(Program& program);
void AddNamespaceProcedures(Program& program);
void AddDataProcedures(Program& program);
void AddVolumeProcedures(Program& program);
void AddKvProcedures(Program& program);
// The descriptors of a file's clusters, offloaded or not.
void AddTierDataProcedures(Program& program);
// Refuses a read of a tier's stripelet `object` unless `token` opens it for the caller, now, and
// its `length` bytes at `offset` still hold clusters on the tier.
void RequireTieredAccess(const Call& call, const FidMsg& object, const std::string& token,
                         uint64_t offset = 0, uint64_t length = 0);

// The table service, and the object-store index service.
void AddTableLookupProcedures(Program& program);
void AddTableReadProcedures(Program& program);
void AddTableWriteProcedures(Program& program);
void AddTableImportProcedures(Program& program);
void AddTableRowProcedures(Program& program);
void AddTableAdminProcedures(Program& program);
// Of the file server: linking a table made without a name.
void AddTableLinkProcedures(Program& program);
void AddIndexProcedures(Program& program);
// The stream service.
void AddStreamProcedures(Program& program);
void AddStreamGroupProcedures(Program& program);

// ZIVU.
void AddLocationProcedures(Program& program);
void AddTierLocationProcedures(Program& program);
void AddClientProcedures(Program& program);
// Of ZIVU itself, for the object store: where buckets go, and an account's volumes.
void AddObjectStoreLocationProcedures(Program& program);
// ZIVU's object-store program.
void AddObjectStoreProcedures(Program& program);
// What a file server tells that program of a bucket that it completed.
void RecordBucket(Call& call, const S3BucketCreateFinishRequest& request,
                  S3BucketCreateFinishResponse& reply);

void AddPolicyProcedures(Program& program);

// The host-statistics service of a ZIVU node: the object store's volume commands.
void AddHostStatsProcedures(Program& program);

// The tiering gateway; and the tiering requests of the file server.
void AddTierGatewayProcedures(Program& program);
void AddTierRequestProcedures(Program& program);
// Of the gateway: where offloaded clusters lie, and their data.
void AddGatewayReadProcedures(Program& program);

// The tiering facts of a tiered volume's properties.
void AddTierProperties(const VolumeRecord& volume, zivu::VolumeProperties& properties);

// A container with the addresses of its servers, those that are down last.
zivu::ContainerInfo DescribeContainer(const Txn& txn, uint32_t cid);

// Defines a security policy and returns its id.
uint32_t CreatePolicy(Txn& txn, const std::string& name);

}  // namespace vekt::fs::minicluster
