// Extended attributes and security policies without blocking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cluster/call/async.h"
#include "cluster/fid.h"
#include "proto/fileserver.pb.h"
#include "vekt/export.h"

namespace vekt::fs {

class AsyncAttributes;
class ClientCore;
class PolicyQuery;
class SecurityPolicies;
class XAttrs;

// A facet of VekClient. Thread-safe. What an argument points to must outlive the operation; null
// `creds` means the operation's user, also for every later request of the operation. Names and
// rules are those of ExtendedAttributes and SecurityPolicies, whose caches these share. An
// operation about a file ends on the file's queue.
class VEKT_EXPORT AsyncPolicies {
 public:
  AsyncPolicies(ClientCore& core, AsyncAttributes& attrs, SecurityPolicies& policies)
      : core_(core), attrs_(attrs), policies_(policies) {}

  Async SetXAttrAsync(Fid fid, std::string name, std::string value, std::optional<Fid> hintAce = {},
                      const CredentialsMsg* creds = nullptr);
  Async GetXAttrAsync(Fid fid, std::string name, GetXAttrResponse* resp,
                      const CredentialsMsg* creds = nullptr);
  Async RemoveXAttrAsync(Fid fid, std::string name, const CredentialsMsg* creds = nullptr);
  Async ListXAttrAsync(Fid fid, ListXAttrResponse* resp, const CredentialsMsg* creds = nullptr);

  // After a failure the outputs hold what was resolved before it.
  Async FillSecurityPolicyIdsAsync(std::string names, std::vector<uint32_t>* ids,
                                   const CredentialsMsg* creds = nullptr);
  Async FillSecurityPolicyNamesAsync(std::vector<uint32_t> ids, std::string* names,
                                     uint32_t* numNames, const CredentialsMsg* creds = nullptr);
  // ENODATA for composite id 0; EACCES for one that the policy server does not know.
  Async FillCompositePolicyIdsAsync(uint32_t compositePolicyId, std::vector<uint32_t>* ids,
                                    const CredentialsMsg* creds = nullptr);
  Async FillSecurityPolicyNamesAsync(uint32_t compositePolicyId, std::string* names,
                                     uint32_t* numNames, const CredentialsMsg* creds = nullptr);

  Async GetSecurityPolicyNamesAsync(Fid fid, GetXAttrResponse* resp,
                                    const CredentialsMsg* creds = nullptr);
  Async SetSecurityPolicyAsync(Fid fid, std::string value, const CredentialsMsg* creds = nullptr);
  // A refusal is audited at the file's server. The outputs may be null.
  Async CreateCompositePolicyAsync(Fid fid, CompositePolicyInfo reqCpInfo,
                                   uint32_t* compositePolicyId, uint32_t* failedPolicyId,
                                   const CredentialsMsg* creds = nullptr);
  Async DoExternalAuditAsync(Fid fid, ExternalAuditRequest req,
                             const CredentialsMsg* creds = nullptr);

 private:
  Async AskPolicyServer(PolicyQuery* query, const CredentialsMsg* creds);

  ClientCore& core_;
  AsyncAttributes& attrs_;
  SecurityPolicies& policies_;
};

}  // namespace vekt::fs
