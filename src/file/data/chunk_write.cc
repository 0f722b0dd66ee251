/*
 * Decides how one prepared write travels, by shared memory, RDMA or socket, encrypted or not, and
 * whether a failed try is followed by another. The driver owns the loop and does the I/O; the
 * methods share the request, the reply, the retry counter and err_, which Finish hands back.
 * PrepareTry picks the road anew for each try and sets the request to match. Judged weighs the
 * result, then takes out the key, the RDMA address and the altered block list, so that the next
 * try starts from the caller's request. The ciphertext outlives single tries and is dropped by
 * Finish.
 */
#include "file/data/chunk_write.h"

#include <utility>

#include "base/iov_array.h"
#include "base/stats.h"
#include "cluster/call/client_stats.h"
#include "cluster/client_core.h"
#include "compress/compression_type.h"
#include "file/data/data_errors.h"
#include "file/data/iov_cursor.h"
#include "file/data/shmem.h"
#include "file/inode/inode.h"
#include "security/key_material.h"
#include "security/payload_cipher.h"

namespace vekt::fs {

// Does not stop at the first mismatch, so each bad block gets its own trace.
bool VerifyCRCWriteReq(const WriteFileRequest& wreq, std::span<const iovec> iov) {
  bool sound = true;
  IovCursor data(iov);
  uint64_t offset = wreq.offset();
  for (int i = 0; i < wreq.blockinfo_size(); ++i) {
    const WriteRequestBlockInfo& block = wreq.blockinfo(i);
    const uint32_t crc = data.Checksum(block.length(), OffsetInLastBlock(offset));
    if (crc != block.crc()) {
      sound = false;
      VEKT_TRACE(Client, Err,
                 "Write : CRC mismatch in req for fid %llu.%llu.%llu offset %llu count %llu for "
                 "block %llu, expected %llu computed %llu",
                 VEKT_FID(wreq.fid()), wreq.offset(), wreq.count(), i, block.crc(), crc);
    }
    // A compressed block's length is its stored size, but in the file it stands for a full block.
    // One stored in 3000 bytes thus moves the file offset by BlockSize, while the data that
    // follows it in `iov` starts only 3000 bytes later.
    offset += block.iscompressed() ? BlockSize : block.length();
  }
  return sound;
}

void ChunkWrite::Start(const WriteRpcArgs& args) {
  VEKT_TRACE(Client, Debug, " -- Enter DoWriteRPC -- %s", args.inode->name());
  args_ = args;
  args.wreq->set_needrespattrs(!args.skipAttrUpdate);
  args.wreq->set_checkpermsforowner(!core_.isFuseClient());
  core_.features().CheckIfNewRpcsEnabled();
  // The counter and rdmaAttempted_ last for the whole write, over all its tries, so they are reset
  // here and not in PrepareTry.
  counter_ = {};
  rdmaAttempted_ = false;
  err_ = 0;
  wholeTimer_.Start();
}

void ChunkWrite::NoServer(int err) {
  VEKT_TRACE(Client, Err, "write failed for file %s, no server found for cid %llu",
             args_.inode->name(), target().cid);
  // A missing server without an error of its own becomes ENODEV; a 0 left here would make Finish
  // report success.
  err_ = err != 0 ? PositiveError(err) : ENODEV;
}

// The older procedure knows only one compressor.
Proc ChunkWrite::Procedure() const {
  const bool older = !core_.features().useMCProc() &&
                     CompressionType::Equal(request().compressortype(), CompressionType::LZF);
  return older ? VEKT_FS_PROC(FileWriteProc) : VEKT_FS_PROC(FileWriteMCProc);
}

// Returns false only when encryption fails, with err_ already set for Finish.
bool ChunkWrite::PrepareTry(CallTry& attempt, SendOptions* send) {
  WriteFileRequest& wreq = *args_.wreq;
  // Depends on the binding, so a retry at another server can change from local to remote or back.
  // The caller's pages must all lie in shared memory, since a local request carries no data, just
  // the segment id and the places in its blocks. Local writes are not encrypted.
  const bool local = args_.allpagesFromShm && LocalRoadIsOpen(*attempt.binding);
  const bool encrypted = !local && core_.dataSecurityOn() && args_.inode->IsWireSecurityEnabled();
  VEKT_TRACE(Client, Debug, ">DoWriteRPC: %s write for File %s", local ? "local" : "remote",
             args_.inode->name());
  attempt.proc = Procedure();
  attempt.neverTimeOut = local;
  road_ = local ? Road::kLocal : Road::kRemote;
  reply_.Clear();
  wreq.set_isremote(!local);
  *send = {.encryptProtobuf = encrypted};
  if (local) {
    wreq.set_shmsegid(shmem().GetShmid());
  } else {
    wreq.clear_shmsegid();
    if (encrypted && !Encrypt()) return false;
    send->requestData = encrypted ? cipher_ : args_.iov;

    ServerFeatures& features = core_.features();
    features.CheckIfRdmaEnabled();
    // RDMA is offered at most once per write; later tries fall back to the socket. What must be in
    // shared memory is what gets sent: the cipher pages if encrypted, otherwise the caller's own.
    if (!rdmaAttempted_ && (encrypted ? cipherPages_.shared() : args_.allpagesFromShm) &&
        features.supportRdmaTransport() && IsRdmaReady(*attempt.binding)) {
      OfferRdma(encrypted);
      send->hasRdmaPayload = true;
    }
    VEKT_TRACE(Client, Debug, ">DoWriteRPC: for peer %s binding %llu is used",
               attempt.binding->GetPeerSockAddr(), attempt.binding);
  }
  tryTimer_.Start();
  return true;
}

// The key travels in the request, which the session's key seals, so any fresh one will do.
bool ChunkWrite::Encrypt() {
  // Filled by the first encrypted try. Later ones skip this and send the same ciphertext under the
  // same key.
  if (cipher_.empty()) {
    const size_t length = PayloadCipher::GetEncryptedSize(static_cast<int>(IovLength(args_.iov)));
    cipherPages_.Reserve(BlocksTouched(0, length));
    IovCursor(cipherPages_.pages()).Describe(length, cipher_);
    KeyMaterial::GenerateRandomKey(&key_);
    if (const int err =
            PayloadCipher::Encrypt(&key_, args_.iov.data(), static_cast<int>(args_.iov.size()),
                                   cipher_.data(), static_cast<int>(cipher_.size()), nullptr)) {
      VEKT_TRACE(Client, Err, "Encryption failed with return code %lld for fid %llu.%llu.%llu", err,
                 VEKT_FID(target()));
      err_ = EIO;
      return false;
    }
  }
  *args_.wreq->mutable_datakey() = key_;
  // Judged clears this and the key after each try, so both are set again even when the ciphertext
  // is reused.
  args_.wreq->set_encryptedlength(IovLength(cipher_));
  return true;
}

void ChunkWrite::OfferRdma(bool encrypted) {
  WriteFileRequest& wreq = *args_.wreq;
  road_ = Road::kRdma;
  rdmaAttempted_ = true;
  ++ClientCounters().fsrvRdmaWriteReq;
  wreq.set_rdmabaseaddr(reinterpret_cast<uintptr_t>(shmem().GetShmBase()));
  // Unencrypted blocks already say where their pages are, so they go as they stand.
  if (!encrypted || wreq.blockinfo().empty()) return;

  // The server finds all of the ciphertext listed under the first block.
  savedBlocks_ = wreq.blockinfo();
  // Every block loses its places, which point at plaintext. With 5 blocks and 3 cipher pages,
  // block 0 then lists 3 places and the others none. Lengths and checksums stay, and still
  // describe the plaintext.
  for (WriteRequestBlockInfo& block : *wreq.mutable_blockinfo()) block.clear_shmiov();
  for (const iovec& page : cipher_) {
    ShmIovec& place = *wreq.mutable_blockinfo(0)->add_shmiov();
    place.set_base(shmem().GetShmOff(page.iov_base));
    place.set_len(page.iov_len);
  }
}

void ChunkWrite::TraceTiming(const CallTry& attempt, int err) const {
  if (const int64_t millis = tryTimer_.ProfileMillis(); millis >= 0) {
    VEKT_TRACE(ClntProfileRpc, Debug,
               "Profile: CltRpcDone: server %s name %s took %ld msec for Proc Write error %d FID "
               "%llu.%llu.%llu off %lld count %lld",
               attempt.binding->GetPeerSockAddr(), args_.inode->name(), millis, err,
               VEKT_FID(target()), request().offset(), request().count());
  }
}

// The order of steps matters: the retry policy answers first, and the special cases below then
// overrule it. EACCES never leads to another try.
bool ChunkWrite::Judged(const CallTry& attempt, int rpcErr, int verdict) {
  WriteFileRequest& wreq = *args_.wreq;
  const Inode& inode = *args_.inode;
  // The reply's status counts only if the call itself went through.
  err_ = PositiveError(rpcErr != 0 ? rpcErr : reply_.status());
  bool again = err_ != EACCES && ShouldRetry(verdict, counter_, core_.calls().Mount());
  if (err_ == 0) {
    VEKT_TRACE(Client, Debug,
               "<DoWriteRPC: write resp for file %s, node %s, fid %llu.%llu.%llu, primary fid "
               "%llu.%llu.%llu, off %lld, count %lld, rdma %d",
               inode.name(), attempt.binding->GetPeerSockAddr(), VEKT_FID(target()),
               VEKT_FID(inode.primaryFid()), wreq.offset(), wreq.count(), road_ == Road::kRdma);
  } else {
    VEKT_TRACE_AT(Module::Client,
                  err_ == EMOVED || err_ == ENOSYS ? TraceLevel::Debug : TraceLevel::Err,
                  "<DoWriteRPC: write resp for file %s, node %s, error %d, fid %llu.%llu.%llu, "
                  "primary fid %llu.%llu.%llu, off %lld, count %lld, rdma %d",
                  inode.name(), attempt.binding->GetPeerSockAddr(), err_, VEKT_FID(target()),
                  VEKT_FID(inode.primaryFid()), wreq.offset(), wreq.count(), road_ == Road::kRdma);
  }

  // Not empty only after an encrypted RDMA try. The blocks must get their own places back before
  // the request is used again.
  if (!savedBlocks_.empty()) {
    *wreq.mutable_blockinfo() = savedBlocks_;
    savedBlocks_.Clear();
    // The ciphertext is owed a try by the socket.
    if (err_ != 0 && counter_.numTries > 0) --counter_.numTries;
    // Asked again because the first answer was based on the count before it was lowered, say 3
    // instead of 2.
    again = err_ != EACCES && ShouldRetry(verdict, counter_, core_.calls().Mount());
  }
  // Procedure() looks at the server features afresh. If it still names the procedure that was just
  // refused, another try would meet the same refusal; if it now names the other one, the policy's
  // answer stands.
  if (err_ == ENOSYS && road_ != Road::kRdma && Procedure().procId == attempt.proc.procId) {
    again = false;
  }
  // A server that cannot take RDMA gets the same request once more by socket, whether or not the
  // reply policy of the driver has granted that try.
  if (err_ == ENOSYS && road_ == Road::kRdma && !counter_.rdmaRefused) {
    counter_.rdmaRefused = true;
    again = true;
  }
  if (err_ == kErrSendAgain && !OwnCopyIsSound()) {
    err_ = EIO;
    again = false;
  }
  // The connections are refreshed after a timeout on any road, not just RDMA.
  if (err_ == ETIMEDOUT) {
    if (road_ == Road::kLocal && args_.releaseShmPages != nullptr) *args_.releaseShmPages = false;
    attempt.binding->RefreshRdmaConnections();
  }
  // Must come after OwnCopyIsSound, which tells by the key's presence whether ciphertext was sent.
  wreq.clear_datakey();
  wreq.clear_encryptedlength();
  wreq.clear_rdmabaseaddr();
  return again;
}

// Data that no longer matches its checksums here must not be sent again.
bool ChunkWrite::OwnCopyIsSound() {
  const WriteFileRequest& wreq = request();
  PageBatch opened;
  int err = 0;
  // For an encrypted try the ciphertext itself is opened into separate pages and checked, so
  // damage to it is noticed even if the caller's plaintext is still intact.
  if (wreq.has_datakey()) {
    opened.ReserveRegular(cipher_.size());
    err = PayloadCipher::Decrypt(&key_, cipher_.data(), static_cast<int>(cipher_.size()),
                                 opened.pages().data(), static_cast<int>(opened.size()), nullptr);
  }
  if (err == 0 && VerifyCRCWriteReq(wreq, wreq.has_datakey() ? opened.pages() : args_.iov)) {
    return true;
  }
  VEKT_TRACE(Client, Err,
             "<DoWriteRPC: %s for file %s, error %lld, fid %llu.%llu.%llu, primary fid "
             "%llu.%llu.%llu off %lld len %lld rdma %d",
             err != 0 ? "Deciphering of data failed" : "CRC mismatch detected", args_.inode->name(),
             err, VEKT_FID(target()), VEKT_FID(args_.inode->primaryFid()), wreq.offset(),
             wreq.count(), road_ == Road::kRdma);
  return false;
}

int ChunkWrite::Finish() {
  // Encrypt reuses cipher_ whenever it is not empty, so leftovers would send this write's data in
  // place of the next one's.
  cipher_.clear();
  cipherPages_.Release();
  Inode& inode = *args_.inode;
  if (err_ == kErrBadDataCrc) {
    VEKT_TRACE(Client, Err,
               "write failed for file %s, because the crc is invalid on the data pages",
               inode.name());
  } else if (err_ == 0) {
    if (reply_.has_postopattr()) inode.UpdateAttrsExceptFiletypeSize(reply_.postopattr());
    ClientStats& counters = ClientCounters();
    counters.fsrvWriteSize += request().count();
    if (road_ == Road::kRdma) {
      ++counters.fsrvRdmaWriteResp;
      counters.fsrvRdmaWriteSize += request().count();
    }
    if (const int64_t millis = wholeTimer_.SlowMillis(); millis >= 0) {
      VEKT_TRACE(Client, Err, "DoWriteRPC for file %s fillet %llu.%llu.%llu, took %ld  ms",
                 inode.name(), VEKT_FID(target()), millis);
    }
  }
  VEKT_TRACE(Client, Debug, " -- Exit DoWriteRPC -- %s", inode.name());
  return err_;
}

bool ChunkWrite::needsMtimeUpdate() const {
  // Both conditions are needed: an offset of exactly ClusterSize is already outside the primary
  // fid, even if the file keeps data there.
  const bool inPrimary = args_.inode->dataInPrimaryFid() && args_.offsetInPrimary < ClusterSize;
  return !inPrimary && !reply_.islastfilelet();
}

}  // namespace vekt::fs
