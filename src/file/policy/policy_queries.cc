/*
 * Turns policy names, policy ids and composite ids into one another as far as the shared caches
 * can, and asks for the rest one request at a time. NextRequest stops with a request filled in;
 * TakeReply stores the answer or sets result_, and the next NextRequest goes on or ends the query.
 * Good replies also go into the caches. The PlanAssignment functions send nothing: they find out
 * from the caches whether a set has a composite id or needs a CreateCompositeQuery.
 */
#include "file/policy/policy_queries.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "cluster/call/proc.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Cuts one field off the front per round. "a,,bc" gives "a", skips the empty field, then gives
// "bc": there find returns npos, which min turns into the remaining length 2.
std::vector<std::string> SplitNames(std::string_view list) {
  std::vector<std::string> names;
  while (!list.empty()) {
    const size_t length = std::min(list.find(','), list.size());
    if (length > 0) names.emplace_back(list.substr(0, length));
    list.remove_prefix(std::min(length + 1, list.size()));
  }
  return names;
}

// A view into info, good only while info lives and its ids stay unchanged.
std::span<const uint32_t> IdsOf(const CompositePolicyInfo& info) {
  return {info.policyids().data(), static_cast<size_t>(info.policyids_size())};
}

// 0 if the reply describes a policy, which the caches then know.
int JudgeLookup(int err, const LookupSecurityPolicyResponse& reply, PolicyCaches& caches) {
  if (err != 0) return err;
  // An ENOENT that getLookupSecurityPolicyStatus hid from the sender turns into the query's error
  // here.
  if (reply.status() != 0) return reply.status();
  // This function and its callers read properties(0) after success, so a reply without one has to
  // count as an error.
  if (reply.properties().empty()) return EINVAL;
  caches.LearnPolicy(reply.properties(0).policyname(), reply.properties(0).policyid());
  return 0;
}

}  // namespace

size_t MaxPolicyNameLength() {
  return VektSharedConfigInfo::default_instance().securitypolicynamemaxlen();
}

int getLookupSecurityPolicyStatus(const LookupSecurityPolicyResponse& reply) {
  return reply.status() == ENOENT ? 0 : reply.status();
}

int getCompositePolicyIdStatus(const GetCompositePolicyIdResponse& reply) { return reply.status(); }

int getCompositePolicyIdListStatus(const GetCompositePolicyIdListResponse& reply) {
  return reply.status();
}

PolicyIdsQuery::PolicyIdsQuery(PolicyCaches& caches, std::string_view names)
    : PolicyLookup(caches), names_(SplitNames(names)) {}

bool PolicyIdsQuery::NextRequest() {
  // ids.size() is also the index of the next name. With "a,b,c" and only b not cached, the first
  // call stores the id of a and asks for b; the call after the reply finds c and returns false.
  while (result_ == 0 && ids.size() < names_.size()) {
    const std::string& name = names_[ids.size()];
    if (name.size() > MaxPolicyNameLength()) {
      VEKT_TRACE(Client, Err, "Invalid PolicyName %s length:%d maxAllowed: %d ", name, name.size(),
                 MaxPolicyNameLength() + 1);
      result_ = EINVAL;
    } else if (const uint32_t id = caches_.nameToId.Lookup(name)) {
      ids.push_back(id);
    } else {
      // Drops the name of the round before, which would otherwise be asked again. The credentials
      // go too, so the driver has to fill them in each round.
      request_.Clear();
      request_.add_policynames(name);
      return true;
    }
  }
  return false;
}

void PolicyIdsQuery::TakeReply(int err) {
  result_ = JudgeLookup(err, reply_, caches_);
  if (result_ == 0) {
    ids.push_back(reply_.properties(0).policyid());
  } else {
    VEKT_TRACE(Client, Debug, "Lookup of security policy %s failed with err %d", names_[ids.size()],
               result_);
  }
}

bool PolicyNamesQuery::NextRequest() {
  // numNames is both the count so far and the index of the next id; Append moves it on for cached
  // and answered names alike.
  while (result_ == 0 && numNames < ids_.size()) {
    const std::string name = caches_.idToName.Lookup(ids_[numNames]);
    if (name.empty()) {
      request_.Clear();
      request_.add_policyids(ids_[numNames]);
      return true;
    }
    Append(name);
  }
  return false;
}

void PolicyNamesQuery::TakeReply(int err) {
  result_ = JudgeLookup(err, reply_, caches_);
  if (result_ == 0) {
    Append(reply_.properties(0).policyname());
  } else {
    VEKT_TRACE(Client, Debug, "Lookup of security policy id %u failed with err %d", ids_[numNames],
               result_);
  }
}

void PolicyNamesQuery::Append(std::string_view name) {
  if (numNames++ > 0) names += ',';
  names += name;
}

bool CompositeMembersQuery::NextRequest() {
  // One exchange at most: the second call ends the query, whatever TakeReply made of the reply.
  if (std::exchange(asked_, true)) return false;
  VEKT_TRACE(Client, Debug, ">FillSecurityPolicyIds compositepolicyid %u", compositeId_);
  if (compositeId_ == 0) {
    VEKT_TRACE(Client, Debug, "<FillSecurityPolicyIds failed with ENOATTR");
    result_ = ENODATA;
    return false;
  }
  ids = caches_.compositeToIds.Lookup(compositeId_);
  if (!ids.empty()) {
    VEKT_TRACE(Client, Debug, "<FillSecurityPolicyIds returned %u policies from cache", ids.size());
    return false;
  }
  request_.set_startcompositepolicyid(compositeId_);
  // The listing starts at the id itself, so one entry is enough to tell whether it exists.
  request_.set_maxcount(1);
  VEKT_TRACE(Client, Debug, "Send GetCompositePolicyIdListProc RPC with (%d,%d)", compositeId_, 1);
  return true;
}

void CompositeMembersQuery::TakeReply(int err) {
  // The server lists from the id onward, so for an unknown id it answers with the next one.
  const auto& listed = reply_.compositepolicyinfo();
  // Asked for 7 where the next id is 9, the server lists 9, whose members must be neither returned
  // nor cached as those of 7.
  if (err != 0 || reply_.status() != 0 || listed.empty() ||
      listed[0].compositepolicyid() != compositeId_) {
    VEKT_TRACE(Client, Err,
               "GetCompositePolicyIdListProc failed for (%d,%d) with err: %d status  %d",
               compositeId_, 1, err, reply_.status());
    result_ = err != 0 ? err : EACCES;
    VEKT_TRACE(Client, Debug, "<FillSecurityPolicyIds failed with err %d", result_);
    return;
  }
  ids.assign(listed[0].policyids().begin(), listed[0].policyids().end());
  caches_.LearnComposite(compositeId_, ids);
  VEKT_TRACE(Client, Debug, "<FillSecurityPolicyIds returned %u policies", ids.size());
}

CreateCompositeQuery::CreateCompositeQuery(PolicyCaches& caches, Fid fid,
                                           const CompositePolicyInfo& policies)
    : TypedPolicyQuery(caches), fid_(fid) {
  *request_.add_compositepolicyinfos() = policies;
  request_.set_shouldcreate(true);
  request_.set_needsecurityproperties(true);
}

bool CreateCompositeQuery::NextRequest() {
  if (std::exchange(asked_, true)) return false;
  VEKT_TRACE(Client, Debug,
             "Fid %llu.%llu.%llu Send GetCompositePolicyIdProc RPC with %s:", VEKT_FID(fid_),
             request_.compositepolicyinfos(0).policyids().empty() ? "names" : "ids");
  return true;
}

void CreateCompositeQuery::TakeReply(int err) {
  // Storing id 0 in place of a missing answer would strip the file of its policies.
  const auto& mapped = reply_.retcompositepolicyinfo();
  if (err != 0 || reply_.status() != 0 || mapped.empty() || mapped[0].compositepolicyid() == 0) {
    return Fail(err);
  }
  compositePolicyId = mapped[0].compositepolicyid();
  // Takes the ids from the reply, since the request may hold only names.
  caches_.LearnComposite(compositePolicyId, IdsOf(mapped[0]));
  for (const auto& policy : reply_.policyprops()) {
    caches_.LearnPolicy(policy.policyname(), policy.policyid());
  }
}

void CreateCompositeQuery::Fail(int err) {
  VEKT_TRACE(Client, Err,
             "GetCompositePolicyIdProc failed for Fid %llu.%llu.%llu with err: %d status: %d",
             VEKT_FID(fid_), err, reply_.status());
  // A reply that reports no error but has no usable id becomes EACCES, so result_ is non-zero
  // after any failure.
  result_ = err != 0 ? err : reply_.status() != 0 ? reply_.status() : EACCES;

  audit.emplace();
  audit->set_programid(kFileServerProgram);
  audit->set_procid(1);  // What servers expect for a refused change of policies.
  SetAttrAuditMsg& event = *audit->mutable_setattraudit();
  event.set_status(result_);
  const auto& blamed = reply_.failedpolicyprop();
  if (blamed.has_policyname()) event.set_policyname(blamed.policyname());
  if (blamed.has_policyid()) event.set_policyid(blamed.policyid());
  failedPolicyId = blamed.policyid();
}

int PlanAssignment(PolicyCaches& caches, Fid fid, std::string_view value, size_t maxNameLength,
                   PolicyAssignment* plan) {
  *plan = {};
  value = value.substr(0, value.find('\0'));
  if (value.empty() || value == kNoPolicies) {
    VEKT_TRACE(Client, Debug, "Set compositepolicyid 0 on %llu.%llu.%llu", VEKT_FID(fid));
    return 0;
  }
  const std::vector<std::string> names = SplitNames(value);
  // A value such as ",," must stop here: with no names, the sizes compared below would both be 0
  // and the plan would take all policies away.
  if (names.empty()) {
    VEKT_TRACE(Client, Err, "Invalid policy input to Fid %llu.%llu.%llu", VEKT_FID(fid));
    return EINVAL;
  }
  std::vector<uint32_t> ids;
  for (const std::string& name : names) {
    if (name.size() > maxNameLength) return EINVAL;
    if (const uint32_t id = caches.nameToId.Lookup(name)) ids.push_back(id);
  }
  // The ids are of use only if the cache knows each name. For "a,b" with b unknown, the id of a is
  // dropped and both names go into the request.
  if (ids.size() == names.size()) {
    *plan = PlanAssignment(caches, fid, ids);
  } else {
    plan->toCreate.emplace().mutable_policynames()->Add(names.begin(), names.end());
  }
  return 0;
}

PolicyAssignment PlanAssignment(PolicyCaches& caches, Fid fid, std::span<const uint32_t> ids) {
  if (ids.empty()) {
    VEKT_TRACE(Client, Debug, "Set composite policy id to 0 for %llu.%llu.%llu", VEKT_FID(fid));
    return {};
  }
  // Looks the ids up in the given order, with any duplicates. 0 means not cached: it then only
  // holds the place until CreateCompositeQuery supplies the id, and must not be stored.
  PolicyAssignment plan{caches.idsToComposite.Lookup(ids)};
  if (plan.compositePolicyId == 0) {
    plan.toCreate.emplace().mutable_policyids()->Add(ids.begin(), ids.end());
  }
  return plan;
}

}  // namespace vekt::fs
