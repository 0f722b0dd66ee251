/*
 * Sets and reads a single extended attribute of a file that is named by its path. Both calls first
 * walk the path to a fid and then send the request for that fid through the client, so a bad path
 * fails before the attribute is touched.
 */
#include <cstring>

#include "api/hdfs/entry.h"
#include "client/vek_client.h"
#include "proto/fileserver.pb.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

namespace {

int Walk(VekClient* client, const std::string& path, Fid* fid) {
  const int err = client->LookupFid(path, fid, {.resolveLast = false, .skipCache = true});
  if (err != 0) VEKT_TRACE(LibHdfsApi, Err, "Failed to do path walk");
  return err;
}

}  // namespace

int hdfsSetXattr(hdfsFS fs, const char* path, const char* name, int nameLen, char* value,
                 int valueLen) {
  return WithPath(kHdfs, fs, path, [&](VekClient* client, const std::string& file) -> int {
    // The name may have a length of zero, but the value needs at least one byte.
    if (name == nullptr || nameLen < 0 || value == nullptr || valueLen <= 0) {
      return VEKT_REFUSE(kHdfs, "NULL name or value or value length");
    }
    Fid fid;
    if (const int err = Walk(client, file, &fid)) return Fail(err);
    return ZeroOrFail(
        client->SetXAttr(fid, std::string_view(name, nameLen), std::string_view(value, valueLen)));
  });
}

int hdfsGetXattr(hdfsFS fs, const char* path, const char* name, char* val, size_t size) {
  return WithPath(kHdfs, fs, path, [&](VekClient* client, const std::string& file) -> int {
    if (name == nullptr || (val == nullptr && size != 0)) return Fail(EINVAL);
    Fid fid;
    if (const int err = Walk(client, file, &fid)) return Fail(err);
    GetXAttrResponse reply;
    if (const int err = client->GetXAttr(fid, name, &reply)) return Fail(err);
    const std::string& value = reply.value();
    // A null `val` with size 0 asks only for the length. Otherwise the value must fit whole, or
    // ERANGE comes back and nothing is copied; no terminator is added, so the returned length is
    // the only mark of the end.
    if (val != nullptr) {
      if (value.size() > size) return Fail(ERANGE);
      memcpy(val, value.data(), value.size());
    }
    return static_cast<int>(value.size());
  });
}
