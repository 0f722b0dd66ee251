// The keys of a secure cluster, and what is sealed with them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "minicluster/store/records.pb.h"

namespace vekt::fs::minicluster {

Key RandomKey();
std::string Seal(const Key& key, std::string_view plaintext);
// The same, in `data`'s own buffer: a large reply is sealed without a second one.
void SealInPlace(const Key& key, std::string& data);
std::optional<std::string> Unseal(const Key& key, std::string_view sealed);

// Makes this process a server of the cluster: hands its keys to the security layer.
void InstallKeys(const ClusterRecord& cluster);

// Takes from `wanted` the holder, the expiry time and the rights.
TicketAndKey IssueTicket(const ClusterRecord& cluster, ServerKeyType keyType, const Ticket& wanted);
std::string TicketFileLine(const ClusterRecord& cluster, const TicketAndKey& ticket);

// ZIVU's word that the ticket's holder may act as `user`; empty if it may not.
std::string GrantImpersonation(const ClusterRecord& cluster, const Ticket& ticket,
                               const CredentialsMsg& user);

// The caller is the ticket's holder, unless it claims to be somebody whom it may impersonate.
// Where the ticket limits whom, the claim must carry a grant; without one the caller is nobody at
// all, which every server refuses with EACCES.
CredentialsMsg CallerByTicket(const Ticket& ticket, const CredentialsMsg* claimed);

}  // namespace vekt::fs::minicluster
