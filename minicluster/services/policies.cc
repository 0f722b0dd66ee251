// The policy server: names and ids of security policies, and of sets of them.
#include <algorithm>

#include "minicluster/model/catalog.h"
#include "minicluster/services/services.h"
#include "minicluster/store/keys.h"
#include "proto/policyserver.pb.h"

namespace vekt::fs::minicluster {
namespace {

using Policy = SecurityPolicyProperties;

// Policies and composites draw from this one counter. With nextpolicy at 7, it stores 8 and
// returns 7. It saves the whole cluster record, so a caller must not save a copy loaded earlier,
// which would set the counter back.
uint32_t NextPolicyId(Txn& txn) {
  ClusterRecord cluster = LoadCluster(txn);
  cluster.set_nextpolicy(cluster.nextpolicy() + 1);
  Save(txn, cluster);
  return cluster.nextpolicy() - 1;
}

// The policies that `selection` gives by id or by name. One that does not exist has only what was
// given of it, and is not `Known`.
template <typename Selection>
std::vector<Policy> Select(const Txn& txn, const Selection& selection) {
  const auto all = txn.LoadAll<Policy>(KeyIn(Table::kPolicy));
  std::vector<Policy> selected;
  // Results follow the request, ids first and then names, one for each item given. A policy asked
  // for by both id and name comes out twice.
  for (const uint32_t id : selection.policyids()) {
    const auto found = std::ranges::find(all, id, &Policy::policyid);
    selected.push_back(found == all.end() ? Policy() : *found);
    // Changes nothing in a policy that was found; for a missing one it leaves the id by which the
    // caller can tell which it was.
    selected.back().set_policyid(id);
  }
  for (const std::string& name : selection.policynames()) {
    const auto found = std::ranges::find(all, name, &Policy::policyname);
    selected.push_back(found == all.end() ? Policy() : *found);
    selected.back().set_policyname(name);
  }
  return selected;
}

// CreatePolicy sets both fields, whereas a placeholder from Select has just the one it was asked
// by.
bool Known(const Policy& policy) { return policy.has_policyid() && policy.has_policyname(); }

void LookupPolicies(Call& call, const LookupSecurityPolicyRequest& request,
                    LookupSecurityPolicyResponse& reply) {
  for (const Policy& policy : Select(call.txn, request)) {
    // One unknown policy refuses the whole lookup.
    Require(Known(policy), ENOENT);
    *reply.add_properties() = policy;
  }
}

CompositePolicyInfo CompositeOf(Txn& txn, std::vector<uint32_t> ids, bool create) {
  // Sorted and without duplicates, the form in which sets are stored, so that equal sets compare
  // equal: 5, 3, 5 becomes 3, 5.
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const auto& composite : txn.LoadAll<CompositePolicyInfo>(KeyIn(Table::kComposite))) {
    if (std::ranges::equal(composite.policyids(), ids)) return composite;
  }
  // Before an id is drawn, so a refusal leaves the counter alone.
  Require(create, EINVAL);
  CompositePolicyInfo composite;
  composite.set_compositepolicyid(NextPolicyId(txn));
  composite.mutable_policyids()->Assign(ids.begin(), ids.end());
  txn.Save(KeyIn(Table::kComposite, composite.compositepolicyid()), composite);
  return composite;
}

// Neither this nor the listing answers ENOENT, which clients would retry for ever.
void GetComposite(Call& call, const GetCompositePolicyIdRequest& request,
                  GetCompositePolicyIdResponse& reply) {
  for (const CompositePolicyInfo& wanted : request.compositepolicyinfos()) {
    std::vector<uint32_t> ids;
    for (const Policy& policy : Select(call.txn, wanted)) {
      // Filled in before the refusal, to name the policy at fault.
      if (!Known(policy)) *reply.mutable_failedpolicyprop() = policy;
      Require(Known(policy), EINVAL);
      if (request.needsecurityproperties()) *reply.add_policyprops() = policy;
      // Taken from the policy found, so a set given by names yields the same composite as one
      // given by ids.
      ids.push_back(policy.policyid());
    }
    *reply.add_retcompositepolicyinfo() = CompositeOf(call.txn, ids, request.shouldcreate());
  }
}

void ListComposites(Call& call, const GetCompositePolicyIdListRequest& request,
                    GetCompositePolicyIdListResponse& reply) {
  const auto collect = [&](std::string_view, std::string_view value) {
    const uint32_t listed = reply.compositepolicyinfo_size();
    // With maxcount 2 and three composites, the third call finds 2 listed, sets hasmore and stops
    // without adding. A maxcount of 0 never matches, since listed must be above 0, and so sets no
    // limit.
    reply.set_hasmore(listed > 0 && listed == request.maxcount());
    if (!reply.hasmore()) *reply.add_compositepolicyinfo() = Txn::Parse<CompositePolicyInfo>(value);
    return !reply.hasmore();
  };
  call.txn.Scan(KeyIn(Table::kComposite), collect,
                KeyIn(Table::kComposite, request.startcompositepolicyid()));
}

}  // namespace

uint32_t CreatePolicy(Txn& txn, const std::string& name) {
  const auto all = txn.LoadAll<Policy>(KeyIn(Table::kPolicy));
  // Refused before an id is drawn. Unique names also let Select take the first match.
  Require(std::ranges::count(all, name, &Policy::policyname) == 0, EEXIST);
  Policy policy;
  policy.set_policyid(NextPolicyId(txn));
  policy.set_policyname(name);
  txn.Save(KeyIn(Table::kPolicy, policy.policyid()), policy);
  return policy.policyid();
}

void AddPolicyProcedures(Program& program) {
  program.Add(LookupSecurityPolicyProc, Access::kRead, LookupPolicies);
  // An update, since it may store a composite and advance the counter.
  program.Add(GetCompositePolicyIdProc, Access::kUpdate, GetComposite);
  program.Add(GetCompositePolicyIdListProc, Access::kRead, ListComposites);
}

}  // namespace vekt::fs::minicluster
