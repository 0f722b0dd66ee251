/*
 * Answers questions about policies and changes those of a file by running the queries and plans of
 * policy_queries to their end. Reading goes from the file's attributes to its composite id, from
 * there to the policy ids and then to their names. Setting plans the change, asks for a composite
 * id if the caches have none, and stores the id with SetAttr. One PolicyCaches, owned here, serves
 * the calls on this object, so the answers to one call can spare a later one its requests.
 */
#include "file/policy/security_policies.h"

#include <utility>

#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "file/inode/file_attr.h"
#include "file/namespace/attributes.h"
#include "file/path/attr_reader.h"
#include "file/policy/policy_queries.h"
#include "file/policy/xattr_ops.h"

namespace vekt::fs {

SecurityPolicies::SecurityPolicies(ClientCore& core, AttrReader& reader, Attributes& attributes)
    : core_(core),
      reader_(reader),
      attributes_(attributes),
      caches_(std::make_unique<PolicyCaches>()) {}

// Defined here because the header only declares PolicyCaches, and unique_ptr needs the whole type
// to delete one.
SecurityPolicies::~SecurityPolicies() = default;

int SecurityPolicies::AskPolicyServer(PolicyQuery& query) {
  while (query.NextRequest()) {
    // The query does not hear of this error and its result() is still 0, so the error has to be
    // returned directly.
    if (const int err = core_.AddCredentials(query.Credentials())) return err;
    query.TakeReply(core_.GetCidCache().SendReqToZIVUWithErrorHandling(
        ProgramId::PolicyServer, query.Procedure(), query.RequestMessage(), &query.ReplyMessage(),
        /*needsMaster=*/false, [&query] { return query.Status(); }));
  }
  return query.result();
}

int SecurityPolicies::FillSecurityPolicyIds(std::string_view names, std::vector<uint32_t>* ids) {
  PolicyIdsQuery query(*caches_, names);
  const int err = AskPolicyServer(query);
  *ids = std::move(query.ids);
  return err;
}

// Adds to *names, with no comma between the old text and the new, but replaces *numNames. A caller
// who wants just these names passes an empty string.
int SecurityPolicies::FillSecurityPolicyNames(std::span<const uint32_t> ids, std::string* names,
                                              uint32_t* numNames) {
  PolicyNamesQuery query(*caches_, ids);
  const int err = AskPolicyServer(query);
  *names += query.names;
  *numNames = query.numNames;
  return err;
}

int SecurityPolicies::FillSecurityPolicyIds(uint32_t compositePolicyId,
                                            std::vector<uint32_t>* ids) {
  CompositeMembersQuery query(*caches_, compositePolicyId);
  const int err = AskPolicyServer(query);
  *ids = std::move(query.ids);
  return err;
}

// Goes through the policy ids. *numNames is cleared first, so that it is 0 if the ids cannot be
// found and the step to the names is skipped.
int SecurityPolicies::FillSecurityPolicyNames(uint32_t compositePolicyId, std::string* names,
                                              uint32_t* numNames) {
  *numNames = 0;
  VEKT_TRACE(Client, Debug, ">FillSecurityPolicyNames compositepolicyid %u", compositePolicyId);
  std::vector<uint32_t> ids;
  int err = FillSecurityPolicyIds(compositePolicyId, &ids);
  if (err == 0) {
    err = FillSecurityPolicyNames(ids, names, numNames);
  } else {
    VEKT_TRACE(Client, Err, "FillSecurityPolicyIds for compositepolicyid %u failed with err %d",
               compositePolicyId, err);
  }
  VEKT_TRACE(Client, Debug, "<FillSecurityPolicyNames err %d compositepolicyid %u policies %s", err,
             compositePolicyId, *numNames != 0 ? names->c_str() : "");
  return err;
}

int SecurityPolicies::GetSecurityPolicyNames(Fid fid, GetXAttrResponse* resp) {
  VekClntFileAttr fattr;
  if (const int err = reader_.GetAttr(fid, &fattr)) {
    VEKT_TRACE(Client, Debug, "GetAttr failed for Fid %llu.%llu.%llu with err: %d", VEKT_FID(fid),
               err);
    return err;
  }
  std::string names;
  uint32_t numNames = 0;
  // A file without policies has composite id 0 and ends here with ENODATA. Names found before a
  // failure stay in the local string.
  if (const int err = FillSecurityPolicyNames(fattr.compositePolicyId, &names, &numNames)) {
    VEKT_TRACE(Client, Err, "GetSecurityPolicyNames failed for Fid %llu.%llu.%llu with err: %d",
               VEKT_FID(fid), err);
    return err;
  }
  if (resp != nullptr) resp->set_value(std::move(names));
  return 0;
}

int SecurityPolicies::SetSecurityPolicy(Fid fid, std::string_view value) {
  PolicyAssignment plan;
  // Here the limit counts the name's terminator.
  if (const int err = PlanAssignment(*caches_, fid, value, MaxPolicyNameLength() - 1, &plan)) {
    return err;
  }
  return AssignPolicies(fid, plan, nullptr);
}

int SecurityPolicies::SetSecurityPolicy(Fid fid, std::span<const uint32_t> ids,
                                        uint32_t* failedPolicyId) {
  return AssignPolicies(fid, PlanAssignment(*caches_, fid, ids), failedPolicyId);
}

int SecurityPolicies::AssignPolicies(Fid fid, const PolicyAssignment& plan,
                                     uint32_t* failedPolicyId) {
  VekClntFileAttr fattr;
  // Marks the composite id as the one attribute to change.
  fattr.mask = CompositePolicyIdBit;
  fattr.compositePolicyId = plan.compositePolicyId;
  if (plan.toCreate) {
    const int err =
        CreateCompositePolicy(fid, *plan.toCreate, &fattr.compositePolicyId, failedPolicyId);
    // fattr holds 0 after a failure, and going on would take away the policies that the file has.
    if (err != 0) return err;
  }
  return attributes_.SetAttr(fid, fattr, /*perm=*/false, /*retAttr=*/nullptr, /*flush=*/false);
}

int SecurityPolicies::CreateCompositePolicy(Fid fid, const CompositePolicyInfo& reqCpInfo,
                                            uint32_t* compositePolicyId, uint32_t* failedPolicyId) {
  CreateCompositeQuery query(*caches_, fid, reqCpInfo);
  const int err = AskPolicyServer(query);
  if (compositePolicyId != nullptr) *compositePolicyId = query.compositePolicyId;
  if (failedPolicyId != nullptr) *failedPolicyId = query.failedPolicyId;
  // The audit is set only after a failed exchange; a failure to add credentials leaves it empty.
  // An error of the audit itself is just traced, so that the caller still gets the reason why the
  // policies were not accepted.
  if (const int auditErr = query.audit ? DoExternalAudit(fid, *query.audit) : 0) {
    VEKT_TRACE(Client, Err, "ExternalAudit failed for Fid %llu.%llu.%llu with err: %d",
               VEKT_FID(fid), auditErr);
  }
  return err;
}

int SecurityPolicies::DoExternalAudit(Fid fid, const ExternalAuditRequest& req) {
  // The op keeps a pointer to req, which must live until Run returns.
  return core_.calls().Run(ExternalAuditOp{fid, &req});
}

// This pointer and those from the getters below stay owned by this object and end with it.
PolicyNameToIdCache* SecurityPolicies::GetPolicyNameCache() { return &caches_->nameToId; }

PolicyIdToNameCache* SecurityPolicies::GetPolicyIdCache() { return &caches_->idToName; }

CompositeIdToPolicyIdCache* SecurityPolicies::GetCompositeToPolicyIdCache() {
  return &caches_->compositeToIds;
}

PolicyIdToCompositeIdCache* SecurityPolicies::GetPolicyToCompositeIdCache() {
  return &caches_->idsToComposite;
}

uint32_t SecurityPolicies::GetNumSecurityPolicies() const { return caches_->nameToId.size(); }

}  // namespace vekt::fs
