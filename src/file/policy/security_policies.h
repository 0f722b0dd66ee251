// Security policies: their names and ids, and which of them a file carries.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

class AttrReader;
class Attributes;
class ClientCore;
class CompositeIdToPolicyIdCache;
class CompositePolicyInfo;
class ExternalAuditRequest;
class GetXAttrResponse;
class PolicyIdToCompositeIdCache;
class PolicyIdToNameCache;
class PolicyNameToIdCache;
class PolicyQuery;
struct PolicyAssignment;
struct PolicyCaches;

// A facet of VekClient. Thread-safe; a call blocks unless the caches answer it. Names travel as one
// text, joined by commas.
class VEKT_EXPORT SecurityPolicies {
 public:
  SecurityPolicies(ClientCore& core, AttrReader& reader, Attributes& attributes);
  ~SecurityPolicies();

  // After a failure the outputs of these two hold what was resolved before it.
  [[nodiscard]] int FillSecurityPolicyIds(std::string_view names, std::vector<uint32_t>* ids);
  [[nodiscard]] int FillSecurityPolicyNames(std::span<const uint32_t> ids, std::string* names,
                                            uint32_t* numNames);

  // ENODATA for composite id 0, which a file without policies has; EACCES for an unknown one.
  [[nodiscard]] int FillSecurityPolicyIds(uint32_t compositePolicyId, std::vector<uint32_t>* ids);
  [[nodiscard]] int FillSecurityPolicyNames(uint32_t compositePolicyId, std::string* names,
                                            uint32_t* numNames);

  // Sets `value` to the names of the file's policies, and nothing after a failure.
  [[nodiscard]] int GetSecurityPolicyNames(Fid fid, GetXAttrResponse* resp);

  // Replace the file's policies. No ids, an empty value or one blank take them all away. Ids in an
  // order that has been used before cost no request to the policy server.
  [[nodiscard]] int SetSecurityPolicy(Fid fid, std::string_view value);
  [[nodiscard]] int SetSecurityPolicy(Fid fid, std::span<const uint32_t> ids,
                                      uint32_t* failedPolicyId);

  // The composite id of a set meant for `fid`, whose server audits a refusal. The outputs may be
  // null.
  [[nodiscard]] int CreateCompositePolicy(Fid fid, const CompositePolicyInfo& reqCpInfo,
                                          uint32_t* compositePolicyId, uint32_t* failedPolicyId);

  // Has the file's server record the event that `req` describes.
  [[nodiscard]] int DoExternalAudit(Fid fid, const ExternalAuditRequest& req);

  PolicyCaches& policyCaches() { return *caches_; }
  PolicyNameToIdCache* GetPolicyNameCache();
  PolicyIdToNameCache* GetPolicyIdCache();
  CompositeIdToPolicyIdCache* GetCompositeToPolicyIdCache();
  PolicyIdToCompositeIdCache* GetPolicyToCompositeIdCache();
  // Of those that this client has met.
  uint32_t GetNumSecurityPolicies() const;

 private:
  int AskPolicyServer(PolicyQuery& query);
  int AssignPolicies(Fid fid, const PolicyAssignment& plan, uint32_t* failedPolicyId);

  ClientCore& core_;
  AttrReader& reader_;
  Attributes& attributes_;
  const std::unique_ptr<PolicyCaches> caches_;
};

}  // namespace vekt::fs
