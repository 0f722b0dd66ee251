/*
 * Serves extended attributes and security policies as coroutines. The attribute's name picks the
 * route: an ordinary attribute becomes one operation on the file's queue, while the policy
 * attribute is held as a composite policy id among the file's own attributes, with the policy
 * server translating between names and ids. Conversations with that server run through one loop,
 * in which a PolicyQuery decides what to ask next and gathers the results. A missing composite is
 * created before the file is changed, so a failed creation leaves the file's attributes alone.
 */
#include "file/async/async_policies.h"

#include <cerrno>
#include <utility>

#include "cluster/call/fsrv_comms.h"
#include "cluster/call/zivu_comms.h"
#include "file/async/async_attributes.h"
#include "file/inode/file_attr.h"
#include "file/policy/policy_queries.h"
#include "file/policy/security_policies.h"
#include "file/policy/xattr_ops.h"
#include "rpc/frame/program_ids.h"

namespace vekt::fs {
namespace {

// The cast back from the untyped pointer is exact because AskPolicyServer passes the PolicyQuery
// pointer itself; a pointer to a derived query passed there could have another address.
int QueryStatus(const void* query) { return static_cast<const PolicyQuery*>(query)->Status(); }

}  // namespace

// Drives the query until it has nothing more to ask. If credentials cannot be had, the loop ends
// with that error and the query's own result is not consulted, but what earlier rounds gathered
// stays in the query for the caller to take.
Async AsyncPolicies::AskPolicyServer(PolicyQuery* query, const CredentialsMsg* creds) {
  while (query->NextRequest()) {
    int err = co_await FsrvComms::AddCredentials(core_, creds, query->Credentials());
    if (err != 0) co_return err;
    err = co_await ZivuCommManager::SendRequestToZivu(core_, ProgramId::PolicyServer,
                                                      query->Procedure(), &query->RequestMessage(),
                                                      &query->ReplyMessage(), QueryStatus, query);
    // A failed send is not returned from here: the query is told of it and decides both whether to
    // ask again and what the final result is.
    query->TakeReply(err);
  }
  co_return query->result();
}

Async AsyncPolicies::SetXAttrAsync(Fid fid, std::string name, std::string value,
                                   std::optional<Fid> hintAce, const CredentialsMsg* creds) {
  VEKT_TRACE(Client, Debug, "SetXAttrAsync: enter fid %llu.%llu.%llu", VEKT_FID(fid));
  const XAttrRoute route = RouteXAttr(name);
  if (route == XAttrRoute::kInvalid) co_return EINVAL;
  // On this route `hintAce` plays no part, since a policy change is an attribute change and not an
  // xattr operation.
  if (route == XAttrRoute::kPolicies) {
    co_return co_await SetSecurityPolicyAsync(fid, std::move(value), creds);
  }
  SetXAttrOp op{fid, name, value, hintAce, CallUser::Given(creds)};
  co_return co_await FsrvComms::RunOnFileQueue(core_, op);
}

Async AsyncPolicies::GetXAttrAsync(Fid fid, std::string name, GetXAttrResponse* resp,
                                   const CredentialsMsg* creds) {
  VEKT_TRACE(Client, Debug, "GetXAttrAsync: enter fid %llu.%llu.%llu", VEKT_FID(fid));
  const XAttrRoute route = RouteXAttr(name);
  if (route == XAttrRoute::kInvalid) co_return EINVAL;
  if (route == XAttrRoute::kPolicies) {
    co_return co_await GetSecurityPolicyNamesAsync(fid, resp, creds);
  }
  GetXAttrOp op{fid, name, resp, CallUser::Given(creds)};
  co_return co_await FsrvComms::RunOnFileQueue(core_, op);
}

// Removing the policy attribute means assigning kNoPolicies, so it goes through the same planning
// and attribute change as setting one.
Async AsyncPolicies::RemoveXAttrAsync(Fid fid, std::string name, const CredentialsMsg* creds) {
  VEKT_TRACE(Client, Debug, "RemoveXAttr: enter ");
  const XAttrRoute route = RouteXAttr(name);
  if (route == XAttrRoute::kInvalid) co_return EINVAL;
  if (route == XAttrRoute::kPolicies) {
    co_return co_await SetSecurityPolicyAsync(fid, std::string(kNoPolicies), creds);
  }
  RemoveXAttrOp op{fid, name, CallUser::Given(creds)};
  co_return co_await FsrvComms::RunOnFileQueue(core_, op);
}

// Not a coroutine: it hands on the Async of the operation, so no frame of its own keeps locals
// alive. There is no name to route by, so the policy server is not asked.
Async AsyncPolicies::ListXAttrAsync(Fid fid, ListXAttrResponse* resp, const CredentialsMsg* creds) {
  VEKT_TRACE(Client, Debug, "ListXAttrAsync: enter fid %llu.%llu.%llu", VEKT_FID(fid));
  return FsrvComms::RunOnFileQueue(core_, ListXAttrOp{fid, resp, CallUser::Given(creds)});
}

Async AsyncPolicies::FillSecurityPolicyIdsAsync(std::string names, std::vector<uint32_t>* ids,
                                                const CredentialsMsg* creds) {
  PolicyIdsQuery query(policies_.policyCaches(), names);
  // The error is kept rather than returned at once, so that the ids found before a failure still
  // reach the caller. They replace whatever `*ids` held.
  const int err = co_await AskPolicyServer(&query, creds);
  *ids = std::move(query.ids);
  co_return err;
}

// Names are appended to `*names`, but `*numNames` is overwritten with this query's count. A caller
// that passes a string with text in it must add up the counts itself.
Async AsyncPolicies::FillSecurityPolicyNamesAsync(std::vector<uint32_t> ids, std::string* names,
                                                  uint32_t* numNames, const CredentialsMsg* creds) {
  PolicyNamesQuery query(policies_.policyCaches(), ids);
  const int err = co_await AskPolicyServer(&query, creds);
  *names += query.names;
  *numNames = query.numNames;
  co_return err;
}

Async AsyncPolicies::FillCompositePolicyIdsAsync(uint32_t compositePolicyId,
                                                 std::vector<uint32_t>* ids,
                                                 const CredentialsMsg* creds) {
  ids->clear();
  CompositeMembersQuery query(policies_.policyCaches(), compositePolicyId);
  const int err = co_await AskPolicyServer(&query, creds);
  *ids = std::move(query.ids);
  co_return err;
}

// Takes two queries, composite to member ids and then ids to names. If the first fails,
// `*numNames` is 0 and `*names` is as the caller passed it.
Async AsyncPolicies::FillSecurityPolicyNamesAsync(uint32_t compositePolicyId, std::string* names,
                                                  uint32_t* numNames, const CredentialsMsg* creds) {
  *numNames = 0;
  std::vector<uint32_t> ids;
  int err = co_await FillCompositePolicyIdsAsync(compositePolicyId, &ids, creds);
  if (err != 0) {
    VEKT_TRACE(Client, Err, "FillSecurityPolicyIds for compositepolicyid %u failed with err %d",
               compositePolicyId, err);
    co_return err;
  }
  co_return co_await FillSecurityPolicyNamesAsync(std::move(ids), names, numNames, creds);
}

Async AsyncPolicies::GetSecurityPolicyNamesAsync(Fid fid, GetXAttrResponse* resp,
                                                 const CredentialsMsg* creds) {
  VekClntFileAttr fattr;
  int err = co_await attrs_.GetAttrAsync(fid, &fattr, {.userCreds = creds});
  if (err != 0) {
    VEKT_TRACE(Client, Debug,
               "GetSecurityPolicyNames: GetAttr failed for Fid %llu.%llu.%llu with err: %d",
               VEKT_FID(fid), err);
    co_return err;
  }
  std::string names;
  uint32_t numNames = 0;
  err = co_await FillSecurityPolicyNamesAsync(fattr.compositePolicyId, &names, &numNames, creds);
  // Comes before the error check so that success and failure alike end on the file's queue,
  // wherever the policy queries left the operation.
  co_await OnQueue(fid);
  if (err != 0) {
    VEKT_TRACE(Client, Err, "GetSecurityPolicyNames failed for Fid %llu.%llu.%llu with err: %d",
               VEKT_FID(fid), err);
    co_return err;
  }
  // The response is written only once every step has succeeded. With a null `resp` the lookups
  // still run, and just their status is returned.
  if (resp != nullptr) resp->set_value(std::move(names));
  co_return 0;
}

Async AsyncPolicies::SetSecurityPolicyAsync(Fid fid, std::string value,
                                            const CredentialsMsg* creds) {
  PolicyAssignment plan;
  // The limit counts the name's terminator.
  int err = PlanAssignment(policies_.policyCaches(), fid, value, MaxPolicyNameLength() - 1, &plan);
  if (err != 0) co_return err;
  VekClntFileAttr fattr;
  // The mask names this one field, so the other, unset members of `fattr` are not taken as
  // changes.
  fattr.mask = CompositePolicyIdBit;
  fattr.compositePolicyId = plan.compositePolicyId;
  // The plan either has the id already or describes a composite to create. In the second case the
  // new id overwrites the planned one in `fattr`, ready for the attribute change below.
  if (plan.toCreate) {
    err = co_await CreateCompositePolicyAsync(fid, *plan.toCreate, &fattr.compositePolicyId,
                                              nullptr, creds);
    if (err != 0) co_return err;
  }
  co_return co_await attrs_.SetAttrAsync(fid, &fattr, /*perm=*/false, /*retAttr=*/nullptr,
                                         /*flush=*/false, creds);
}

Async AsyncPolicies::CreateCompositePolicyAsync(Fid fid, CompositePolicyInfo reqCpInfo,
                                                uint32_t* compositePolicyId,
                                                uint32_t* failedPolicyId,
                                                const CredentialsMsg* creds) {
  CreateCompositeQuery query(policies_.policyCaches(), fid, reqCpInfo);
  const int err = co_await AskPolicyServer(&query, creds);
  // Both outputs are written whether or not the query succeeded, so the caller must look at the
  // returned error before using the id.
  if (compositePolicyId != nullptr) *compositePolicyId = query.compositePolicyId;
  if (failedPolicyId != nullptr) *failedPolicyId = query.failedPolicyId;
  if (query.audit) {
    // The audit is waited for, but its failure is only traced: the caller gets the result of the
    // creation, not that of the audit.
    const int auditErr = co_await DoExternalAuditAsync(fid, std::move(*query.audit), creds);
    if (auditErr != 0) {
      VEKT_TRACE(Client, Err, "ExternalAudit failed for Fid %llu.%llu.%llu with err: %d",
                 VEKT_FID(fid), auditErr);
    }
  }
  co_await OnQueue(fid);
  co_return err;
}

Async AsyncPolicies::DoExternalAuditAsync(Fid fid, ExternalAuditRequest req,
                                          const CredentialsMsg* creds) {
  // The operation points into this coroutine's frame, where `req` lives. Awaiting it here keeps
  // the frame alive until the operation ends; returning its Async directly, as ListXAttrAsync
  // does, would leave the pointer dangling.
  ExternalAuditOp op{fid, &req, CallUser::Given(creds)};
  co_return co_await FsrvComms::RunOnFileQueue(core_, op);
}

}  // namespace vekt::fs
