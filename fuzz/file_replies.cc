// Replies of a file server to a listing, an attribute read, an extended-attribute read or listing,
// and a block-location query, from a mini cluster whose first answer to the call the input
// rewrites: as bytes that come in place of the message, or as the real reply with entries, names,
// fids, sizes, values and statuses added, removed or changed; for block locations perhaps also
// the file's attributes as its lookup brings them. Later tries get the real answer.
//
// Every call ends, and fails with the server's status or an errno of its own, or else what reaches
// the caller is well formed: a listing's records
// are the directory's children, not "." or "..", with names and owners; extended-attribute names
// pack into any room without passing it; block locations list one row of host names per block
// touched, each row ended.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// clang-format off: the messages first, which the call headers use without including.
#include "proto/fileserver.pb.h"
// clang-format on

#include "api/fuse/support.h"
#include "client/connect.h"
#include "client/paths/block_locations.h"
#include "client/paths/file_info.h"
#include "client/vek_client.h"
#include "cluster/containers/cid_cache.h"
#include "fuzz/fuzz.h"
#include "minicluster/fixture/mini_cluster.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sandbox/sandbox.h"

using namespace vekt::fs;

namespace {

constexpr uint64_t kChunkSize = 65536;
constexpr size_t kFileSize = 5 * kChunkSize + 100;

MiniCluster* g_cluster = nullptr;
VekClient* g_client = nullptr;
Fid g_file;

int AStatus(FuzzedDataProvider& in) {
  const int statuses[] = {0, 0, 0, ENOENT, EACCES, EINVAL, EIO, ENODATA, E2BIG, ERANGE, 70, -1};
  return in.PickValueInArray(statuses);
}

std::string AName(FuzzedDataProvider& in) {
  const char* const names[] = {"", ".", "..", "a", "a/b", "/", "user.x", "..."};
  if (in.ConsumeIntegralInRange(0, 15) == 0)
    return std::string(in.ConsumeIntegral<uint16_t>(), 'n');
  return in.ConsumeBool() ? in.PickValueInArray(names) : in.ConsumeRandomLengthString(24);
}

void AFid(FuzzedDataProvider& in, FidMsg* fid) {
  if (in.ConsumeBool()) {
    g_file.CopyTo(fid);
    return;
  }
  if (in.ConsumeBool()) fid->set_cid(in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint32_t>());
  if (in.ConsumeBool()) fid->set_cinum(in.ConsumeIntegral<uint32_t>());
  if (in.ConsumeBool()) fid->set_uniq(in.ConsumeIntegral<uint32_t>());
}

void Change(FuzzedDataProvider& in, AttrMsg* attr) {
  for (int changes = in.ConsumeIntegralInRange(0, 4); changes > 0; --changes) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0:
        if (const int type = in.ConsumeIntegralInRange(0, 16); FileType_IsValid(type)) {
          attr->set_type(static_cast<FileType>(type));
        }
        break;
      case 1:
        attr->set_size(in.ConsumeIntegral<uint64_t>());
        break;
      case 2:
        attr->set_chunksize(in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint64_t>());
        break;
      case 3:
        attr->set_mode(in.ConsumeIntegral<uint32_t>());
        break;
      case 4:
        attr->set_volname(AName(in));
        attr->mutable_vollinkattr();
        break;
      case 5:
        attr->set_uid(in.ConsumeIntegral<uint32_t>());
        attr->set_gid(in.ConsumeIntegral<uint32_t>());
        break;
      case 6:
        attr->set_datainprimaryfid(in.ConsumeBool());
        attr->set_nchunks(in.ConsumeIntegral<uint64_t>());
        break;
      default:
        attr->mutable_mtime()->set_sec(in.ConsumeIntegral<uint32_t>());
        attr->mutable_mtime()->set_husec(in.ConsumeIntegral<uint32_t>());
        break;
    }
  }
}

void Change(FuzzedDataProvider& in, ReaddirResponse* reply) {
  for (int changes = in.ConsumeIntegralInRange(0, 6); changes > 0; --changes) {
    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0: {
        ReaddirEnt* entry = reply->add_ent();
        if (in.ConsumeBool()) AFid(in, entry->mutable_node());
        if (in.ConsumeIntegralInRange(0, 7) != 0) entry->set_name(AName(in));
        const uint64_t last =
            reply->ent_size() > 1 ? reply->ent(reply->ent_size() - 2).cookie() : 0;
        entry->set_cookie(in.ConsumeBool() ? last : in.ConsumeIntegral<uint64_t>());
        if (in.ConsumeBool()) Change(in, entry->mutable_attr());
        break;
      }
      case 1:
        if (reply->ent_size() > 0) Change(in, reply->mutable_ent(0)->mutable_attr());
        break;
      case 2:
        reply->set_eod(in.ConsumeBool());
        break;
      case 3:
        if (in.ConsumeBool()) reply->clear_ent();
        reply->clear_parentattr();
        break;
      default:
        reply->set_status(AStatus(in));
        break;
    }
  }
}

void Change(FuzzedDataProvider& in, GetattrResponse* reply) {
  if (in.ConsumeIntegralInRange(0, 3) == 0) reply->set_status(AStatus(in));
  if (in.ConsumeIntegralInRange(0, 7) == 0) reply->clear_attr();
  Change(in, reply->mutable_attr());
}

void Change(FuzzedDataProvider& in, GetXAttrResponse* reply) {
  if (in.ConsumeIntegralInRange(0, 3) == 0) reply->set_status(AStatus(in));
  if (in.ConsumeBool()) {
    reply->set_value(in.ConsumeIntegralInRange(0, 7) == 0
                         ? std::string(in.ConsumeIntegral<uint16_t>(), 'v')
                         : in.ConsumeRandomLengthString(64));
  }
  if (in.ConsumeBool()) AFid(in, reply->mutable_acefid());
}

void Change(FuzzedDataProvider& in, ListXAttrResponse* reply) {
  if (in.ConsumeIntegralInRange(0, 3) == 0) reply->set_status(AStatus(in));
  for (int names = in.ConsumeIntegralInRange(0, 8); names > 0; --names) {
    reply->add_names(AName(in));
  }
}

void Change(FuzzedDataProvider& in, GetFidMapResponse* reply) {
  for (int changes = in.ConsumeIntegralInRange(0, 5); changes > 0; --changes) {
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0:
        AFid(in, reply->add_fid());
        break;
      case 1:
        reply->clear_fid();
        break;
      case 2:
        if (reply->fid_size() > 0) AFid(in, reply->mutable_fid(0));
        break;
      case 3:
        reply->set_size(in.ConsumeIntegral<uint32_t>());
        reply->set_eof(in.ConsumeBool());
        break;
      case 4:
        reply->set_primfidstale(in.ConsumeBool());
        break;
      default:
        reply->set_status(AStatus(in));
        break;
    }
  }
}

void Change(FuzzedDataProvider& in, PathWalkPlusResponse* reply) {
  for (PathWalkComponentResult& result : *reply->mutable_presult()) {
    if (in.ConsumeBool()) Change(in, result.mutable_attr());
  }
}

// The first answer to `proc` is the real one rewritten by `script`, on the fixture's thread.
template <typename Reply>
void Rewrite(MiniCluster::Proc proc, std::string script) {
  g_cluster->On(proc).Once().EditBytes([script](std::string& message, std::string&) {
    FuzzedDataProvider in(reinterpret_cast<const uint8_t*>(script.data()), script.size());
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
      message = in.ConsumeRemainingBytesAsString();
      return;
    }
    Reply reply;
    reply.ParsePartialFromString(message);
    Change(in, &reply);
    message = reply.SerializePartialAsString();
  });
}

void List(bool showVols, bool needSlashVekt, bool showHidden) {
  int count = -1, err = -1;
  hdfsFileInfo* records =
      readdirplus(g_client, "/d", showVols, needSlashVekt, showHidden, &count, &err);
  // A server's status, whatever its sign, is the caller's error.
  FUZZ_CHECK((records != nullptr) == (err == 0));
  FUZZ_CHECK(err == 0 ? count >= 0 : count == 0);
  const std::string parent = needSlashVekt ? g_client->clusterPathSlash() + "/d/" : "/d/";
  for (int i = 0; i < count; ++i) {
    const hdfsFileInfo& record = records[i];
    FUZZ_CHECK(record.mName != nullptr && record.mOwner != nullptr && record.mGroup != nullptr);
    const std::string name = record.mName;
    FUZZ_CHECK(name.starts_with(parent));
    const std::string child = name.substr(parent.size());
    FUZZ_CHECK(child != "." && child != "..");
  }
  FreeFileInfo(records, count);
}

void ReadAttributes() {
  VekClntFileAttr fattr;
  (void)g_client->DoGetAttr(g_file, &fattr);
}

void ReadXAttr() {
  GetXAttrResponse reply;
  (void)g_client->GetXAttr(g_file, "user.a", &reply);
}

void ListXAttrs(FuzzedDataProvider& in) {
  ListXAttrResponse reply;
  if (g_client->ListXAttr(g_file, &reply) != 0) return;
  const size_t room = in.ConsumeIntegralInRange<size_t>(0, 64);
  const auto buffer = std::make_unique<char[]>(room);
  const int needed = PackXAttrNames(reply, room != 0 ? buffer.get() : nullptr, room);
  FUZZ_CHECK(needed >= 0);
  // Where they all fit, they lie end to end, each ended by a NUL.
  std::string packed;
  for (const std::string& name : reply.names()) packed += name + '\0';
  if (static_cast<size_t>(needed) <= room) {
    FUZZ_CHECK(packed.size() == static_cast<size_t>(needed));
    FUZZ_CHECK(std::memcmp(buffer.get(), packed.data(), packed.size()) == 0);
  }
}

// With the file's attributes as the server sent them, any start and a short range: every row then
// stands for at least one byte of the range, but for the primary's first 64 KiB.
void LocateBlocks(FuzzedDataProvider& in, bool reportedAttributes) {
  int64_t start = in.ConsumeIntegralInRange<int64_t>(0, kFileSize - 1);
  int64_t length = in.ConsumeIntegralInRange<int64_t>(0, kFileSize + 100);
  size_t most = 0;
  if (reportedAttributes) {
    if (in.ConsumeBool()) start = in.ConsumeIntegral<int64_t>();
    length = in.ConsumeIntegralInRange<int64_t>(0, 64);
    most = static_cast<size_t>(std::max<int64_t>(length, 1)) + 2;
  } else {
    const int64_t end = std::min<int64_t>(start + std::max<int64_t>(length, 1), kFileSize);
    most = static_cast<size_t>((end - 1) / kChunkSize - start / kChunkSize + 2);
  }
  char*** rows = getBlockInfo(g_client, "/d/f", start, length, in.ConsumeBool());
  if (rows == nullptr) return;
  size_t count = 0;
  for (char*** row = rows; *row != nullptr; ++row, ++count) {
    FUZZ_CHECK(count < most);
    for (char** host = *row; *host != nullptr; ++host) FUZZ_CHECK(strlen(*host) < 1024);
  }
  FUZZ_CHECK(count >= 1);
  freeHosts(rows);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vekt::test::EnterSandbox();
  g_cluster = new MiniCluster({.servers = 1});
  SetattrMsg chunked;
  chunked.set_chunksize(kChunkSize);
  g_cluster->MakeDir("/d", chunked);
  g_cluster->MakeDir("/d/sub");
  g_file = Fid(g_cluster->Put("/d/f", std::string(kFileSize, 'f')));
  // Time stands still for the client, whose back-offs then cost nothing.
  static ManualClock* clock = new ManualClock;
  clock->SkipSleeps();
  g_client = connectCluster("default", 0, false);
  FUZZ_CHECK(g_client != nullptr);
  g_client->GetCidCache().setHardMount(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int call = in.ConsumeIntegralInRange(0, 4);
  const bool showVols = in.ConsumeBool(), needSlashVekt = in.ConsumeBool();
  const bool showHidden = in.ConsumeBool();
  const std::string script = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 512));
  switch (call) {
    case 0:
      Rewrite<ReaddirResponse>(ReaddirProc, script);
      List(showVols, needSlashVekt, showHidden);
      break;
    case 1:
      Rewrite<GetattrResponse>(GetattrProc, script);
      ReadAttributes();
      break;
    case 2:
      Rewrite<GetXAttrResponse>(GetXAttrProc, script);
      ReadXAttr();
      break;
    case 3:
      Rewrite<ListXAttrResponse>(ListXAttrProc, script);
      ListXAttrs(in);
      break;
    default: {
      // Perhaps with the file's size and chunks as a hostile server reports them.
      const bool reported = in.ConsumeBool();
      if (reported) {
        const std::string walk = in.ConsumeBytesAsString(in.ConsumeIntegralInRange(0, 64));
        Rewrite<PathWalkPlusResponse>(PathWalkPlusProc, walk);
        Rewrite<GetattrResponse>(GetattrProc, walk);
      }
      Rewrite<GetFidMapResponse>(GetFidMapProc, script);
      LocateBlocks(in, reported);
      break;
    }
  }
  g_cluster->ClearRules();
  // So that what one reply left in the caches does not decide the next input's calls.
  g_client->DeletePathFromCache("/d/f");
  g_client->InvalidateInode(g_file);
  return 0;
}
