// Stored spill data: key entries in every format, the row meta info of a parsed entry, and map
// entry records from the key-value store. Whatever the bytes, the readers stay inside their input
// and the caller's descriptor, and what they accept holds together.

#include "format/spill/spill.h"

#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "proto/dbserver.pb.h"
#include "proto/fileserver.pb.h"

using namespace vekt::fs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int version = in.ConsumeIntegralInRange(0, 3);
  const bool needRowIndex = in.ConsumeBool();
  const bool withInline = in.ConsumeBool();
  const size_t capacity = in.ConsumeIntegralInRange<size_t>(0, 2048);
  const uint64_t baseTime = in.ConsumeIntegral<uint64_t>();
  const int position = in.ConsumeIntegralInRange(-1, 65);
  const uint32_t index = in.ConsumeIntegralInRange<uint32_t>(0, 3);
  const std::string record = in.ConsumeRandomLengthString(4096);
  const std::string bytes = in.ConsumeRemainingBytesAsString();

  // Buffers of their exact sizes, so that a step past them is seen.
  const auto entry = std::make_unique<char[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), entry.get());
  const auto descBytes = std::make_unique<char[]>(capacity);
  const auto inlineBuf = std::make_unique<char[]>(kInlineBufSize);
  SpillKeyEntryDesc desc{.bytes = descBytes.get(), .capacity = capacity};
  if (Spill::ParseKeyEntry(version, StringRef(entry.get(), bytes.size()), &desc,
                           withInline ? inlineBuf.get() : nullptr, needRowIndex)) {
    FUZZ_CHECK(desc.used <= desc.capacity);
    FUZZ_CHECK(desc.nFam() <= kMaxRowValues);
    FUZZ_CHECK(desc.inlineBufLen() <= kInlineBufSize);
    FUZZ_CHECK(SpillKeyEntryDesc::EstimateSize(desc.nFam()) <= desc.used);
    if (version != 0 && needRowIndex) {
      RowMetaInfo info;
      (void)Spill::RowMetaInfoRead(desc, position, baseTime, &info);
    }
  }

  // A main record, then the same bytes as its extension.
  KvMsg kv;
  kv.set_value(record);
  kv.mutable_key()->set_intkey(index);
  SpillMapEntry rebuilt;
  if (FillSpillMapEntry(kv, index, &rebuilt)) {
    FUZZ_CHECK(rebuilt.has_fid() && !rebuilt.isspillempty());
    for (const SpillMapEntry::FamilyEntry& family : rebuilt.families()) FUZZ_CHECK(family.has_id());
    kv.mutable_key()->set_intkey(index | 1u << 31);
    kv.set_value(bytes);
    if (FillSpillMapEntry(kv, index, &rebuilt)) FUZZ_CHECK(rebuilt.has_bloom());
  }
  return 0;
}
