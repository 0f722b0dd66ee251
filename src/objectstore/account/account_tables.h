// The tables of an account (its users, policies, groups, roles and buckets) and the event table of
// a volume whose buckets use inline erasure coding.
#pragma once

#include "vekt/export.h"

namespace vekt::fs {

class MakeDirs;
class ObjectStoreTables;
class VolumeCommands;

// Thread-safe; every call blocks on its requests. Tables that exist count as made, so a creation
// that failed half-way can be run again; nothing made is removed after a failure.
class VEKT_EXPORT AccountTables {
 public:
  AccountTables(ObjectStoreTables& tables, VolumeCommands& volumes, MakeDirs& dirs)
      : tables_(tables), volumes_(volumes), dirs_(dirs) {}

  // The eight tables of an account in its `metaPath`, in a fixed order, each path printed on
  // standard error as it is made. The first failure ends it, with its error. `accountId` only
  // labels the traces.
  [[nodiscard]] int createAccountDbTables(int accountId, const char* metaPath);

  // The event table of the volume `volumeName`, in a directory named after the volume's id below
  // its tier's meta volume. EINVAL when the volume has no tier or the paths are too long; else the
  // first failure. `errMsg` (kObjectStoreErrorLen bytes) takes the reason.
  [[nodiscard]] int createCorraEventDB(const char* volumeName, char* errMsg);

  // One event table at `tablePath`, whose directory exists; one that exists, with or without its
  // family, is completed.
  [[nodiscard]] int createEventTable(const char* tablePath, char* errMsg);

 private:
  ObjectStoreTables& tables_;
  VolumeCommands& volumes_;
  MakeDirs& dirs_;
};

}  // namespace vekt::fs
