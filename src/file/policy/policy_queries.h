// Questions about security policies, answered from the caches where they can be and otherwise by
// the policy server. No I/O happens here; either driver runs
//
//   while (query.NextRequest()) {
//     fill query.Credentials(), or give up with that error;
//     send RequestMessage() to ProgramId::PolicyServer, Procedure(), judging tries by Status();
//     query.TakeReply(the sender's error);
//   }
//   return query.result();
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/fid.h"
#include "file/policy/policy_caches.h"
#include "proto/fileserver.pb.h"
#include "proto/policyserver.pb.h"

namespace vekt::fs {

// The cluster's default limit on the length of a policy name.
size_t MaxPolicyNameLength();

// What the sender is told of a reply. It would wait for ever on ENOENT, which from a lookup only
// means that there is no such policy.
int getLookupSecurityPolicyStatus(const LookupSecurityPolicyResponse& reply);
int getCompositePolicyIdStatus(const GetCompositePolicyIdResponse& reply);
int getCompositePolicyIdListStatus(const GetCompositePolicyIdListResponse& reply);

// One thread at a time. A query copies what it is asked, and keeps only the caches by reference.
class PolicyQuery {
 public:
  using Message = google::protobuf::MessageLite;

  // Gets as far as the caches allow. False once the query has ended.
  virtual bool NextRequest() = 0;
  virtual CredentialsMsg* Credentials() = 0;
  virtual uint16_t Procedure() const = 0;
  virtual const Message& RequestMessage() const = 0;
  virtual Message& ReplyMessage() = 0;
  virtual int Status() const = 0;
  virtual void TakeReply(int err) = 0;

  int result() const { return result_; }

 protected:
  ~PolicyQuery() = default;

  int result_ = 0;
};

template <typename Request, typename Reply, SecurityPolicyProc kProc, int (*kStatus)(const Reply&)>
class TypedPolicyQuery : public PolicyQuery {
 public:
  CredentialsMsg* Credentials() final { return request_.mutable_creds(); }
  uint16_t Procedure() const final { return kProc; }
  const Message& RequestMessage() const final { return request_; }
  Message& ReplyMessage() final { return reply_; }
  int Status() const final { return kStatus(reply_); }

 protected:
  explicit TypedPolicyQuery(PolicyCaches& caches) : caches_(caches) {}
  ~TypedPolicyQuery() = default;

  PolicyCaches& caches_;
  Request request_;
  Reply reply_;
};

using PolicyLookup = TypedPolicyQuery<LookupSecurityPolicyRequest, LookupSecurityPolicyResponse,
                                      LookupSecurityPolicyProc, getLookupSecurityPolicyStatus>;

// The ids of a comma-separated list of names. Empty fields are skipped; blanks belong to a name.
class PolicyIdsQuery final : public PolicyLookup {
 public:
  PolicyIdsQuery(PolicyCaches& caches, std::string_view names);

  bool NextRequest() override;
  void TakeReply(int err) override;

  std::vector<uint32_t> ids;  // After a failure, of the names before the one that failed.

 private:
  const std::vector<std::string> names_;
};

// The names of a list of ids.
class PolicyNamesQuery final : public PolicyLookup {
 public:
  PolicyNamesQuery(PolicyCaches& caches, std::span<const uint32_t> ids)
      : PolicyLookup(caches), ids_(ids.begin(), ids.end()) {}

  bool NextRequest() override;
  void TakeReply(int err) override;

  std::string names;  // Joined by commas. After a failure, those before the one that failed.
  uint32_t numNames = 0;

 private:
  void Append(std::string_view name);

  const std::vector<uint32_t> ids_;
};

// The policy ids of a composite id: ENODATA for 0, EACCES for one that the server does not list.
class CompositeMembersQuery final
    : public TypedPolicyQuery<GetCompositePolicyIdListRequest, GetCompositePolicyIdListResponse,
                              GetCompositePolicyIdListProc, getCompositePolicyIdListStatus> {
 public:
  CompositeMembersQuery(PolicyCaches& caches, uint32_t compositeId)
      : TypedPolicyQuery(caches), compositeId_(compositeId) {}

  bool NextRequest() override;
  void TakeReply(int err) override;

  std::vector<uint32_t> ids;

 private:
  const uint32_t compositeId_;
  bool asked_ = false;
};

// The composite id of a set of policies that is meant for `fid`; the server makes one if need be.
class CreateCompositeQuery final
    : public TypedPolicyQuery<GetCompositePolicyIdRequest, GetCompositePolicyIdResponse,
                              GetCompositePolicyIdProc, getCompositePolicyIdStatus> {
 public:
  CreateCompositeQuery(PolicyCaches& caches, Fid fid, const CompositePolicyInfo& policies);

  bool NextRequest() override;
  void TakeReply(int err) override;

  uint32_t compositePolicyId = 0;
  uint32_t failedPolicyId = 0;  // If the server named the policy to blame.
  // Set after a failed exchange. The driver sends it with ExternalAuditOp, and keeps result().
  std::optional<ExternalAuditRequest> audit;

 private:
  void Fail(int err);

  const Fid fid_;
  bool asked_ = false;
};

// What giving a file a set of policies comes to: a setattr of the composite id, which has to come
// from a CreateCompositeQuery first if `toCreate` is set. Id 0 takes all policies away.
struct PolicyAssignment {
  uint32_t compositePolicyId = 0;
  std::optional<CompositePolicyInfo> toCreate = {};
};

// The value that takes all policies away, as an empty one does.
inline constexpr std::string_view kNoPolicies = " ";

// `value` is a list of names, which ends at a NUL if it holds one. EINVAL for a list of only commas
// or a name longer than `maxNameLength`.
[[nodiscard]] int PlanAssignment(PolicyCaches& caches, Fid fid, std::string_view value,
                                 size_t maxNameLength, PolicyAssignment* plan);
PolicyAssignment PlanAssignment(PolicyCaches& caches, Fid fid, std::span<const uint32_t> ids);

}  // namespace vekt::fs
