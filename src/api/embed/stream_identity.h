// The identity that an open by fid was given, kept with its stream for the stream's reads.
#pragma once

#include <optional>

#include "file/handle/stream_core.h"
#include "proto/common.pb.h"

namespace vekt::fs {

class EmbedStreamIdentity final : public StreamCore::Attachment {
 public:
  // Null for a stream opened without credentials: its requests act for their caller.
  const CredentialsMsg* creds() const { return creds_ ? &*creds_ : nullptr; }
  void set_creds(const CredentialsMsg& creds) { creds_ = creds; }

 private:
  std::optional<CredentialsMsg> creds_;
};

// The credentials that the stream was opened with, or null.
inline const CredentialsMsg* CredsOfOpen(const StreamCore& stream) {
  const auto* identity = dynamic_cast<const EmbedStreamIdentity*>(stream.attachment());
  return identity != nullptr ? identity->creds() : nullptr;
}

}  // namespace vekt::fs
