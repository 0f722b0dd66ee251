/*
 * Checks the two formats that the VCD map rests on: the sixteen-byte row key made from a cycle and
 * a sequence number, and the protobuf value stored under it. Expected bytes come from Python's
 * struct module and from protoc, so a mistake shared by our own encoder and decoder would still
 * show. The other tests cover matching a row to a cluster's id, and parsing a row that is null or
 * has no cells.
 */
#include "tier/direct/vcd_map_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <tuple>
#include <vector>

#include "proto/fileserver.pb.h"
#include "table/result/result.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

// Two lowercase digits for each byte, high half first, the form that Python's hex() prints.
std::string Hex(std::string_view bytes) {
  std::string hex;
  for (const unsigned char c : bytes) {
    constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

std::string KeyBytes(uint64_t cycle, uint64_t seq) {
  const VcdMapKey key = EncodeVcdidKey(cycle, seq);
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// Python's struct module is the oracle of the layout, and sorted tuples of the order.
TEST(VcdMapKey, IsBigEndianCycleThenSequenceAndSortsAsTheNumbers) {
  // The pairs 1/255 and 1/256 tell the byte orders apart: with the low byte first, 256 would sort
  // before 255.
  const std::vector<std::tuple<uint64_t, uint64_t>> ids = {
      {1, 2},          {258, 0},        {1, 255},
      {1, 256},        {2, 0},          {0, 0},
      {UINT64_MAX, 1}, {7, UINT64_MAX}, {0x0102030405060708, 0x1112131415161718}};
  std::string script = "import struct\n";
  for (const auto& [cycle, seq] : ids) {
    // The format >QQ packs two unsigned 64-bit numbers, high byte first and without padding.
    script += "print(struct.pack('>QQ', " + std::to_string(cycle) + ", " + std::to_string(seq) +
              ").hex())\n";
  }
  const test::ProgramResult python = test::RunProgram({"/usr/bin/python3", "-c", script});
  ASSERT_EQ(python.status, 0);
  std::string ours;
  for (const auto& [cycle, seq] : ids) ours += Hex(KeyBytes(cycle, seq)) + "\n";
  EXPECT_EQ(ours, python.output);

  std::vector<std::tuple<uint64_t, uint64_t>> byNumber = ids;
  std::sort(byNumber.begin(), byNumber.end());
  std::vector<std::tuple<uint64_t, uint64_t>> byKey = ids;
  // std::string compares its bytes as unsigned, so 0xff sorts last, as the largest number must.
  std::sort(byKey.begin(), byKey.end(), [](const auto& a, const auto& b) {
    return KeyBytes(std::get<0>(a), std::get<1>(a)) < KeyBytes(std::get<0>(b), std::get<1>(b));
  });
  EXPECT_EQ(byKey, byNumber);
}

TEST(VcdMapKey, ARowMatchesOnItsFirstSixteenBytesOnly) {
  LocalVcdidMsg id;
  id.set_cycleid(258);
  id.set_seqnum(9);
  id.set_localext(77);  // Not part of the key.
  const std::string exact = KeyBytes(258, 9);
  const struct {
    const char* name;
    std::string key;
    bool matches;
  } kCases[] = {
      {"exact", exact, true},
      {"longer", exact + "tail", true},
      {"fifteen bytes", exact.substr(0, 15), false},
      {"other sequence", KeyBytes(258, 10), false},
      {"other cycle", KeyBytes(259, 9), false},
      {"empty", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only the key is given, since matching looks at nothing else in the row.
    const VektCResult row(nullptr, 0, nullptr, 0, reinterpret_cast<const uint8_t*>(c.key.data()),
                          c.key.size(), 0, true, false);
    EXPECT_EQ(ResultKeyMatchesVcdid(id, row), c.matches);
  }
}

TEST(VcdMapEntry, ANullRowIsNotFoundAndARowWithoutCellsIsInvalid) {
  VcdMapEntry entry;
  // Set beforehand to show that a failed parse clears the flag and does not merely leave it alone.
  entry.exists = true;
  EXPECT_EQ(ParseIntoVcdMapEntry(nullptr, 3, &entry), ENOENT);
  EXPECT_FALSE(entry.exists);
  const VektCResult empty(nullptr, 0, nullptr, 0, nullptr, 0, 0, true, false);
  entry.exists = true;
  EXPECT_EQ(ParseIntoVcdMapEntry(&empty, 3, &entry), EINVAL);
  EXPECT_FALSE(entry.exists);
}

// The writers' form of a value: protoc encodes it from the message's definition, and decodes ours
// field by field.
TEST(VcdMapEntry, ValuesAreTheMessageProtocEncodes) {
  // Every field gets a value, so a field number or type that differs from the definition shows up
  // in the bytes.
  const std::string text =
      "version: 1 objectid { id: 42 creatorcid: 7 voluuid: 9 clusteruuid: 11 cloudid: \"obj/42\" }"
      " offset: 131072 len: 65000 crc: 3735928559 ctype: FCT_LZ4 deleted: true recalltime: 5"
      " cvvolfid { cid: 2049 cinum: 16 uniq: 3 }";
  const test::ProgramResult encoded =
      test::RunProgram({"protoc", "--encode=vekt.fs.ferrygateway.ClVcdMapEntryVal", "-I",
                        VEKT_PROTO_ROOT, VEKT_PROTO_ROOT "/proto/vcdmap.proto"},
                       text);
  ASSERT_EQ(encoded.status, 0);
  ferrygateway::ClVcdMapEntryVal val;
  ASSERT_TRUE(val.ParseFromString(encoded.output));
  EXPECT_EQ(val.objectid().id(), 42u);
  EXPECT_EQ(val.objectid().cloudid(), "obj/42");
  EXPECT_EQ(val.offset(), 131072u);
  EXPECT_EQ(val.len(), 65000u);
  EXPECT_EQ(val.crc(), 3735928559u);
  EXPECT_EQ(val.ctype(), FCT_LZ4);
  EXPECT_TRUE(val.deleted());
  EXPECT_EQ(val.cvvolfid().cid(), 2049u);
  // Written in field order, as the table's writers write it: byte for byte what protoc made.
  EXPECT_EQ(Hex(val.SerializeAsString()), Hex(encoded.output));

  // Raw decoding uses no definition, so the output shows the field numbers and values actually on
  // the wire.
  const test::ProgramResult raw = test::RunProgram({"protoc", "--decode_raw"}, encoded.output);
  ASSERT_EQ(raw.status, 0);
  EXPECT_NE(raw.output.find("2 {\n  1: 42\n  2: 7\n  3: 9\n  4: 11\n  5: \"obj/42\"\n}"),
            std::string::npos)
      << raw.output;
  // On the wire the enum is its number, 2 for FCT_LZ4, and the bool deleted is 1.
  EXPECT_NE(raw.output.find("3: 131072\n4: 65000\n5: 3735928559\n6: 2\n7: 1\n"), std::string::npos)
      << raw.output;
}

}  // namespace
}  // namespace vekt::fs
