/*
 * Ties one writer's credentials and one file to a request that collects data. Start records who
 * the writer is, HasWriter compares later pieces with that record, and Seal turns the collected
 * data into arguments for a write. Sending and freeing are passed on to the flusher, or to the
 * async flusher if one is installed.
 */
#include "file/writeback/client_write_buffer.h"

#include "cluster/client_core.h"
#include "file/data/data_hooks.h"
#include "file/inode/inode.h"
#include "file/writeback/buffer_flusher.h"

namespace vekt::fs {
namespace {

// Compares the serialized forms, sizes first. ByteSizeLong must run on both messages before the
// serializing below, which relies on the sizes it caches. Up to 512 bytes need no heap; larger
// messages are compared as strings.
bool SameCredentials(const CredentialsMsg& a, const CredentialsMsg& b) {
  uint8_t bytesOfA[512], bytesOfB[512];
  const size_t size = a.ByteSizeLong();
  if (size != b.ByteSizeLong()) return false;
  if (size > sizeof(bytesOfA)) return a.SerializeAsString() == b.SerializeAsString();
  a.SerializeWithCachedSizesToArray(bytesOfA);
  b.SerializeWithCachedSizesToArray(bytesOfB);
  return std::equal(bytesOfA, bytesOfA + size, bytesOfB);
}

}  // namespace

int VekClntWriteBuffer::Start(Inode& file, const WritePiece& piece) {
  defaultUser_ = nullptr;
  if (piece.creds != nullptr) {
    *writeReq.mutable_creds() = *piece.creds;
  } else {
    const UserInfo* const user = ThreadUser::Get();
    // Noted before AddCredentials, which may fill in the groups of the thread's record; afterwards
    // it could not be told that they were empty.
    groupsLookedUp_ = user != nullptr && user->gids.empty();
    defaultUser_ = &core_.defaultUser();
    if (const int err = core_.AddCredentials(writeReq.mutable_creds())) {
      VEKT_TRACE(
          Client, Err,
          "CreateNewBuffer: table: %s, failed to add credentials, rc %lld for fid %llu.%llu.%llu",
          file.name(), err, VEKT_FID(piece.filelet));
      return err;
    }
    // Copied after AddCredentials, so the copy includes what that filled in.
    if (user != nullptr) {
      threadUser_ = *user;
    } else {
      threadUser_.reset();
    }
  }
  VEKT_TRACE(Client, Debug, "CreateNewBuffer: table: %s, added credentials for user %lld",
             file.name(), writeReq.creds().uid());
  inode = InodeRef::Share(file);
  builder.Start(piece);
  // A completion of its own has the write queue send it with FlushWriteAsync, so that no flusher
  // waits for its reply. The buffer's end needs no more than FlushWriteBufferDone has done.
  flushWriteWA = {};
  if (flusher_.hooks().asyncFlusher() != nullptr) flushWriteWA.cb = [](void*, int) {};
  flushesInline = false;
  releaseShmPages = true;
  return 0;
}

bool VekClntWriteBuffer::HasWriter(const CredentialsMsg* creds) const {
  if (creds != nullptr) return SameCredentials(*creds, writeReq.creds());
  // A buffer started with given credentials has a null default user, so a piece without
  // credentials never matches it.
  if (defaultUser_ != &core_.defaultUser()) return false;
  const UserInfo* const user = ThreadUser::Get();
  // Two calls without a thread user match, as both stand for the default user; if only one side
  // has a user, they differ.
  if (user == nullptr || !threadUser_) return user == nullptr && !threadUser_;
  // A record that is set afresh for every call lacks what AddCredentials has filled in.
  const UserInfo& writer = *threadUser_;
  return user->uid == writer.uid && user->egid == writer.egid &&
         user->clientIp == writer.clientIp &&
         (user->gids.empty() ? groupsLookedUp_ : user->gids == writer.gids) &&
         (!user->impersonationMsg || user->impersonationMsg == writer.impersonationMsg);
}

// The result points into this buffer, which must therefore stay alive and in place until the send
// is over.
WriteRpcArgs VekClntWriteBuffer::Seal() {
  return {.inode = inode.get(),
          .wreq = &writeReq,
          .iov = builder.sendIov(),
          .allpagesFromShm = builder.Describe(&writeReq),
          .offsetInPrimary = builder.startPos(),
          .releaseShmPages = &releaseShmPages};
}

int VekClntWriteBuffer::FlushWrite(JNIEnv_** /*env*/) { return flusher_.FlushWriteBuffer(*this); }

void VekClntWriteBuffer::FlushWriteAsync(JNIEnv_** env, CallbackFunc* cb, void* arg) {
  if (AsyncFlusher* async = flusher_.hooks().asyncFlusher())
    return async->StartFlush(*this, cb, arg);
  // Without an async flusher the send blocks, and `cb` runs on the calling thread before this
  // returns.
  cb(arg, FlushWrite(env));
}

// The flusher may destroy or reuse the buffer, so nothing may touch it after this.
void VekClntWriteBuffer::Free(JNIEnv_* /*env*/) { flusher_.FreeBuffer(this); }

}  // namespace vekt::fs
