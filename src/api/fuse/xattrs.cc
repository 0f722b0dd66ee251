// Extended attributes by fid. These return the error number and leave errno alone.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/fuse/support.h"
#include "client/vek_client.h"
#include "proto/fileserver.pb.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

// ENOENT from a read means that the attribute is not set, which a file system reports as ENODATA.
int vekt::fs::XAttrReadError(int err, const Fid& fid) {
  // A missing attribute is an ordinary answer, so it is traced at Debug only. Other errors are
  // traced at Err and returned unchanged.
  if (err == ENOENT || err == ENODATA) {
    VEKT_TRACE(LibHdfsApiSupport, Debug, "rpc error %s(%lld) for file %llu.%llu.%llu",
               STRERROR(ENODATA), ENODATA, VEKT_FID(fid));
    return ENODATA;
  }
  VEKT_TRACE(LibHdfsApiSupport, Err, "rpc error %s(%lld) for file %llu.%llu.%llu", STRERROR(err),
             err, VEKT_FID(fid));
  return err;
}

// Packs the names one after another, each with its terminator, and returns the room that all of
// them need, whether or not they fitted. With a buffer of 10, "user.a" takes 7 bytes; "user.bc"
// would end at 15 and is left out, yet the result is 15. A null buffer only measures.
int vekt::fs::PackXAttrNames(const ListXAttrResponse& reply, char* buffer, size_t size) {
  size_t total = 0;
  size_t pos = 0;
  for (const std::string& name : reply.names()) {
    total += name.size() + 1;
    // The strict comparison keeps one byte for the terminator. A name that does not fit is passed
    // over, and a shorter one after it may still be packed.
    if (buffer != nullptr && pos + name.size() < size) {
      std::memcpy(buffer + pos, name.data(), name.size());
      buffer[pos + name.size()] = '\0';
      pos += name.size() + 1;
    }
  }
  return static_cast<int>(std::min<size_t>(total, INT_MAX));
}

namespace {

// Reports the length of the packed list in *valLen. That may exceed size, in which case the buffer
// holds only the names that fitted. With a size of 0 nothing is allocated and *val stays as it
// was.
int ListNames(VekClient& client, const Fid& fid, char** val, int* valLen, size_t size) {
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Enter FUSE support listxattr -- %llu.%llu.%llu",
             VEKT_FID(fid));
  *valLen = 0;
  ListXAttrResponse reply;
  const int rc = client.ListXAttr(fid, &reply);
  // For a list, ENOENT counts as having no attributes: the call succeeds with *valLen at 0 and
  // leaves *val alone.
  if (rc != 0 && rc != ENOENT) return XAttrReadError(rc, fid);
  if (rc == 0) {
    char* buffer = nullptr;
    if (size != 0) {
      // The buffer has the caller's size, not the size of the list, and passes to the caller
      // through *val.
      buffer = static_cast<char*>(std::malloc(size));
      if (buffer == nullptr) return ENOMEM;
      *val = buffer;
    }
    *valLen = PackXAttrNames(reply, buffer, size);
  }
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Exit  FUSE support listxattr -- %llu.%llu.%llu",
             VEKT_FID(fid));
  return 0;
}

// Unlike ListNames, this hands out a buffer only when the whole value fits. A value of 10 bytes
// asked for with size 4 returns 0 with *valLen at 10 and *val untouched.
int ReadValue(VekClient& client, const Fid& fid, const char* name, char** val, int* valLen,
              size_t size) {
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Enter FUSE support getxattr key %s %llu.%llu.%llu -- ",
             name, VEKT_FID(fid));
  *valLen = 0;
  GetXAttrResponse reply;
  if (const int rc = client.GetXAttr(fid, name, &reply); rc != 0) return XAttrReadError(rc, fid);
  const std::string& value = reply.value();
  // The length goes back through an int, which could not express a longer value.
  if (value.size() > INT_MAX) return E2BIG;
  *valLen = static_cast<int>(value.size());
  // A value longer than `size` is no failure: *valLen tells the caller the room it needs.
  if (size != 0 && value.size() <= size) {
    char* const buffer = static_cast<char*>(std::malloc(value.size()));
    // malloc(0) may return null, so null means failure only when there are bytes to hold.
    if (buffer == nullptr && !value.empty()) return ENOMEM;
    if (!value.empty()) std::memcpy(buffer, value.data(), value.size());
    *val = buffer;
  }
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Exit  FUSE support getxattr key %s %llu.%llu.%llu -- ",
             name, VEKT_FID(fid));
  return 0;
}

}  // namespace

int getxattr_ll(hdfsFS fs, FuseFid* fid, const char* name, char** val, int* valLen, size_t size,
                bool listxattr) {
  const KeepErrno keep;
  // A null val is accepted only with size 0, which asks for the length alone. A list needs no
  // name.
  if (fid == nullptr || (name == nullptr && !listxattr) || valLen == nullptr ||
      (size != 0 && val == nullptr)) {
    return VEKT_REFUSE_NUMBER("getxattr/listxattr failed for NULL fid/name");
  }
  return kFuseLlErrno.WithClient(fs, [&](VekClient* client) -> int {
    return listxattr ? ListNames(*client, FidOf(fid), val, valLen, size)
                     : ReadValue(*client, FidOf(fid), name, val, valLen, size);
  });
}

int setxattr_ll(hdfsFS fs, FuseFid* fid, const char* name, const char* value, size_t size) {
  const KeepErrno keep;
  if (fid == nullptr || name == nullptr || value == nullptr) {
    return VEKT_REFUSE_NUMBER("setxattr failed for NULL fid/name/value");
  }
  // Checked before a client is needed, so an oversized value never reaches SetXAttr.
  if (size > INT_MAX) return VEKT_REFUSE_NUMBER("setxattr failed: value of %zu bytes", size);
  return kFuseLlErrno.WithClient(fs, [&](VekClient* client) -> int {
    const Fid file = FidOf(fid);
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               " -- Enter FUSE support setxattr key %s %llu.%llu.%llu -- ", name, VEKT_FID(file));
    // The value is taken by its size and may contain zero bytes. Errors go back untranslated here,
    // so ENOENT stays ENOENT, unlike in the read and remove calls.
    if (const int rc = client->SetXAttr(file, name, std::string_view(value, size)); rc != 0) {
      VEKT_TRACE(LibHdfsApiSupport, Err,
                 "setxattr failed: rpc error %s(%lld) for file %llu.%llu.%llu", STRERROR(rc), rc,
                 VEKT_FID(file));
      return rc;
    }
    VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Exit  FUSE support setxattr key %s %llu.%llu.%llu--",
               name, VEKT_FID(file));
    return 0;
  });
}

int removexattr_ll(hdfsFS fs, FuseFid* fid, const char* name) {
  const KeepErrno keep;
  if (fid == nullptr || name == nullptr) {
    return VEKT_REFUSE_NUMBER("removexattr failed for NULL fid/name");
  }
  return kFuseLlErrno.WithClient(fs, [&](VekClient* client) -> int {
    const Fid file = FidOf(fid);
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               " -- Enter FUSE support removexattr key %s %llu.%llu.%llu--", name, VEKT_FID(file));
    int rc = client->RemoveXAttr(file, name);
    if (rc != 0) {
      // Translated before the trace, so that the log and the caller see the same error, and the
      // same one that a read gives for an attribute that is not set.
      if (rc == ENOENT) rc = ENODATA;
      VEKT_TRACE(LibHdfsApiSupport, Err,
                 "removexattr failed: rpc error %s(%lld) for file %llu.%llu.%llu", STRERROR(rc), rc,
                 VEKT_FID(file));
      return rc;
    }
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               " -- Exit  FUSE support removexattr key %s %llu.%llu.%llu--", name, VEKT_FID(file));
    return 0;
  });
}
