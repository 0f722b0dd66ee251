// The host's network interfaces, as a serialized list the server decodes itself.
#include <cerrno>
#include <string>

#include "api/embed/entries.h"
#include "api/embed/prologue.h"
#include "client/vek_client.h"
#include "proto/common.pb.h"

namespace vekt::fs {
namespace {

// Both callbacks run before the entry returns: the bytes first, valid only during that call.
void HandOver(const ListInterfaceInfo& list, RespCopyCallbackFunc respCopyCb, void* copyArg,
              CallbackFunc* cb, void* cbArg) {
  std::string bytes = list.SerializeAsString();
  respCopyCb(static_cast<int>(bytes.size()), bytes.data(), copyArg);
  cb(cbArg, 0);
}

}  // namespace

void GetInterfaces(uint64_t fs, RespCopyCallbackFunc respCopyCb, void* copyArg, CallbackFunc* cb,
                   void* cbArg) {
  VekClient* client = nullptr;
  if (cb == nullptr || respCopyCb == nullptr) return Refuse("GetInterfaces", EINVAL, cb, cbArg);
  if (const int err = ClientOf(fs, &client); err != 0) {
    return Refuse("GetInterfaces", err, cb, cbArg);
  }
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    ListInterfaceInfo list;
    client->GetInterfaces(&list);
    HandOver(list, respCopyCb, copyArg, cb, cbArg);
  });
}

void GetVipInterfaces(uint64_t fs, RespCopyCallbackFunc respCopyCb, void* copyArg, CallbackFunc* cb,
                      void* cbArg) {
  VekClient* client = nullptr;
  if (cb == nullptr || respCopyCb == nullptr) {
    return Refuse("GetVipInterfaces", EINVAL, cb, cbArg);
  }
  if (const int err = ClientOf(fs, &client); err != 0) {
    return Refuse("GetVipInterfaces", err, cb, cbArg);
  }
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    ListInterfaceInfo list;
    VekClient::GetVipInterfaces(&list, /*s3Vip=*/true);
    HandOver(list, respCopyCb, copyArg, cb, cbArg);
  });
}

}  // namespace vekt::fs
