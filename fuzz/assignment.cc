// A consumer group's assignment document as the listing of a stream's groups reads it
// (stream/consumer/results `DecodeAssignment`): stored documents of any bytes, or documents that
// the input lays out with a partition count and owners of any type and value, stored and damaged.
// A refused document is EIO with no consumers; an accepted one names each partition below its
// count exactly once, under one consumer each.

#include <cstdio>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "base/arena.h"
#include "format/byte_io.h"
#include "format/document/document.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "format/rowcol/decoder.h"
#include "fuzz/fuzz.h"
#include "proto/runnelserver.pb.h"
#include "stream/consumer/results/assign_doc.h"
#include "stream/consumer/results/assign_info.h"

using namespace vekt::fs;

namespace {

const RunnelInternalDefaults& Names() { return RunnelInternalDefaults::default_instance(); }

void AppendTo(void* arg, const char* bytes, size_t len) {
  static_cast<std::string*>(arg)->append(bytes, len);
}

std::string FeedKey(int i) {
  char key[32];
  snprintf(key, sizeof key, "%s%03x", Names().keyprefixfeedid().c_str(), static_cast<unsigned>(i));
  return key;
}

// A row with the assignment family laid out by the input, as the table stores it.
std::string Made(FuzzedDataProvider& in) {
  Arena arena;
  auto* root = NewInArena<JsonRecord>(&arena, "k", 1, &arena, true, false, true);
  auto* assigns = NewInArena<JsonRecord>(&arena, nullptr, 0, &arena, false, false, true);
  const int n = in.ConsumeIntegralInRange(0, 6);
  // The document borrows its field names and texts until it is stored.
  std::deque<std::string> texts;
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0:
      assigns->set(StringRef(Names().fassignfeeds()), in.ConsumeIntegral<int64_t>());
      break;
    case 1:
      assigns->set(StringRef(Names().fassignfeeds()), texts.emplace_back("3"));
      break;
    case 2:
      break;
    default:
      assigns->set(StringRef(Names().fassignfeeds()),
                   int64_t{n + in.ConsumeIntegralInRange(-1, 1)});
      break;
  }
  for (int i = 0; i < n; ++i) {
    const std::string& key = texts.emplace_back(FeedKey(i));
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0:
        assigns->set(StringRef(key), int64_t{i});
        break;
      case 1:
        break;
      default: {
        std::string& owner = texts.emplace_back(in.ConsumeBool() ? "g:" : "");
        owner += in.ConsumeRandomLengthString(10);
        assigns->set(StringRef(key), owner);
        break;
      }
    }
  }
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    root->set(StringRef(Names().cffeedassigns()), texts.emplace_back("x"));
  } else {
    root->set(StringRef(Names().cffeedassigns()), assigns);
  }
  std::string bytes;
  ByteWriter out(AppendTo, &bytes);
  if (root->getDocument()->RowColSerialize(&out, false, nullptr) != 0) return {};
  return bytes;
}

void Check(const std::string& bytes) {
  Arena arena;
  const char* copy = CopyBytesToArena(&arena, bytes.data(), bytes.size());
  Document* doc = nullptr;
  if (RowColDecoder::DecodeJsonDocFromBuffer(&arena, copy, static_cast<uint32_t>(bytes.size()),
                                             true, nullptr, nullptr, 0, &doc) != 0 ||
      doc->EnsureFullyDecoded() != 0) {
    return;
  }
  JsonRecord rec("k", 1, &arena, false, false, false);
  rec.setDocument(doc);
  AssignInfo info;
  const int err =
      DecodeAssignment(rec.getValue(StringRef(Names().cffeedassigns())), StringRef("k"), &info);
  int32_t stored = 0;
  info.GetErr(&stored);
  FUZZ_CHECK(stored == err);
  int32_t consumers = -1;
  info.GetNumListeners(&consumers);
  if (err != 0) {
    FUZZ_CHECK(err == EIO && consumers == 0);
    return;
  }
  FUZZ_CHECK(err == 0 && consumers >= 0);
  std::set<int32_t> seen;
  std::set<std::string> names;
  for (int32_t k = 0; k < consumers; ++k) {
    const char* id = nullptr;
    FUZZ_CHECK(info.GetListener(k, &id) == 0 && id != nullptr);
    FUZZ_CHECK(names.insert(id).second);
    std::vector<int32_t> partitions;
    FUZZ_CHECK(info.GetAssignment(k, &partitions) == 0 && !partitions.empty());
    for (const int32_t p : partitions) FUZZ_CHECK(p >= 0 && seen.insert(p).second);
  }
  FUZZ_CHECK(seen.empty() || *seen.rbegin() == static_cast<int32_t>(seen.size()) - 1);
  std::vector<int32_t> none;
  FUZZ_CHECK(info.GetAssignment(consumers, &none) == EINVAL);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    Check(in.ConsumeRemainingBytesAsString());
    return 0;
  }
  std::string bytes = Made(in);
  if (!bytes.empty() && in.ConsumeIntegralInRange(0, 3) == 0) {
    bytes[in.ConsumeIntegralInRange<size_t>(0, bytes.size() - 1)] ^=
        static_cast<char>(in.ConsumeIntegralInRange(1, 255));
  }
  Check(bytes);
  return 0;
}
