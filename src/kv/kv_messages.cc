/*
 * Fills the requests for a key-value mutation or lookup and copies a found value into the caller's
 * buffer.
 */
#include "kv/kv_messages.h"

#include <cerrno>
#include <cstring>

namespace vekt::fs {

// A null `value` means removal, whereas a pointer to an empty span stores an empty value. The
// mutation is appended, so `request` must come in without any.
void FillKvMutation(Fid store, const KvStoreKey& key, const std::span<const uint8_t>* value,
                    const CredentialsMsg& creds, KvStoreMultiopRequest* request) {
  KvMutationMsg& mutation = *request->add_kvmutationmsg();
  mutation.set_setop(value != nullptr);
  if (value != nullptr) {
    KvSetMsg& set = *mutation.mutable_kvsetmsg();
    store.CopyTo(set.mutable_fid());
    *set.mutable_key() = key;
    set.mutable_value()->assign(reinterpret_cast<const char*>(value->data()), value->size());
  } else {
    KvDeleteMsg& removal = *mutation.mutable_kvdeletemsg();
    store.CopyTo(removal.mutable_fid());
    *removal.mutable_key() = key;
  }
  *request->mutable_creds() = creds;
}

void FillKvLookup(Fid store, const KvStoreKey& key, const CredentialsMsg& creds,
                  KvstoreLookupRequest* request) {
  store.CopyTo(request->mutable_fid());
  *request->mutable_key() = key;
  *request->mutable_creds() = creds;
}

int CopyValueOut(const std::string& value, void* buffer, size_t* length) {
  // Kept before `*length` is overwritten: with room for 8 and a value of 20, the caller gets
  // ERANGE and 20, enough to size a retry.
  const size_t room = *length;
  *length = value.size();
  if (value.size() > room) return ERANGE;
  if (!value.empty()) std::memcpy(buffer, value.data(), value.size());
  return 0;
}

}  // namespace vekt::fs
