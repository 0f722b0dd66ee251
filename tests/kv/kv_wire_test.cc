// The messages of a key-value table, against the message compiler's encoding of a description
// written apart from ours.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kv/kv_keys.h"
#include "kv/kv_messages.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

constexpr const char* kDescription = R"(syntax = "proto2";
package check;
enum KeyType { InvalidKey = 0; UintKey = 1; LongKey = 2; VarKey = 3; }
message Fid { optional uint32 cid = 1; optional uint32 cinum = 2; optional uint32 uniq = 3; }
message Creds { optional uint32 uid = 1; repeated uint32 gids = 2; }
message Key { optional KeyType type = 1; optional uint32 intkey = 2; optional uint64 longkey = 3;
              optional bytes varkey = 4; }
message Set { optional Fid fid = 1; optional Key key = 2; optional uint64 version = 3;
              optional bytes value = 4; }
message Remove { optional Fid fid = 1; optional Key key = 2; }
message Mutation { optional bool setop = 1; optional Set kvsetmsg = 2; optional Remove kvdeletemsg = 3;
                   optional bool verifykey = 4; }
message Multiop { repeated bytes containermsg = 1; repeated Mutation kvmutationmsg = 2;
                  optional Creds creds = 3; }
)";

std::string Hex(const std::string& bytes) {
  std::string hex;
  char pair[4];
  for (const unsigned char c : bytes) {
    snprintf(pair, sizeof(pair), "%02x ", c);
    hex += pair;
  }
  return hex;
}

// What the compiler makes of `text` as a `type`.
std::string Encode(const std::string& type, const std::string& text) {
  static const std::string dir = [] {
    std::string made = test::MakeTempDir();
    test::PutFile(made + "/kv.proto", kDescription);
    return made;
  }();
  test::PutFile(dir + "/in.txt", text);
  const std::string command = "protoc --encode=check." + type + " -I" + dir + " " + dir +
                              "/kv.proto < " + dir + "/in.txt 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char chunk[512];
  for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) out.append(chunk, n);
  EXPECT_EQ(pclose(pipe), 0) << out;
  return out;
}

class KvWire : public testing::Test {
 protected:
  void SetUp() override {
    if (system("protoc --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no protoc";
  }
};

TEST_F(KvWire, KeysCarryTheirTypeAndOneFieldWhateverTheirValue) {
  const struct {
    FSKeyType type;
    bool largest;
    uint32_t number;
    const char* text;
  } kCases[] = {
      {UintKey, false, 0, "type: UintKey intkey: 0"},
      {UintKey, true, 0, "type: UintKey intkey: 4294967295"},
      {UintKey, false, 77, "type: UintKey intkey: 77"},
      {LongKey, false, 0, "type: LongKey longkey: 0"},
      {LongKey, false, 0xFFFFFFFF, "type: LongKey longkey: 4294967295"},
      {LongKey, true, 0, "type: LongKey longkey: 18446744073709551615"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const KvStoreKey key = c.largest ? MaxKvKey(c.type) : [&] {
      KvStoreKey built;
      BuildKvKey(c.type, c.number, &built);
      return built;
    }();
    EXPECT_EQ(Hex(key.SerializeAsString()), Hex(Encode("Key", c.text)));
  }
  EXPECT_EQ(Hex(MinKvKey(UintKey).SerializeAsString()), "08 01 10 00 ");
  EXPECT_EQ(MaxKvKey(UintKey).ByteSizeLong(), 3u + 5u);
  EXPECT_EQ(MaxKvKey(LongKey).ByteSizeLong(), 3u + 10u);

  // A key is written over, not cleared first.
  KvStoreKey reused;
  reused.set_varkey("v");
  BuildKvKey(UintKey, 5, &reused);
  EXPECT_EQ(reused.varkey(), "v");
}

TEST_F(KvWire, AMutationIsOneSetOrOneRemovalWithTheTablesCredentials) {
  const Fid store(2049, 33, 7);
  KvStoreKey key;
  BuildKvKey(UintKey, 9, &key);
  CredentialsMsg creds;
  creds.set_uid(1000);
  creds.add_gids(100);
  const std::string prefix = "kvmutationmsg { ";
  const std::string target = "fid { cid: 2049 cinum: 33 uniq: 7 } key { type: UintKey intkey: 9 }";
  const std::string suffix = " } creds { uid: 1000 gids: 100 }";

  const std::span<const uint8_t> empty;
  KvStoreMultiopRequest insert;
  FillKvMutation(store, key, &empty, creds, &insert);
  EXPECT_EQ(Hex(insert.SerializeAsString()),
            Hex(Encode("Multiop",
                       prefix + "setop: true kvsetmsg { " + target + " value: \"\" }" + suffix)));

  const uint8_t bytes[] = {0, 1, 0xFF};
  const std::span<const uint8_t> value(bytes);
  KvStoreMultiopRequest filled;
  FillKvMutation(store, key, &value, creds, &filled);
  EXPECT_EQ(Hex(filled.SerializeAsString()),
            Hex(Encode("Multiop", prefix + "setop: true kvsetmsg { " + target +
                                      " value: \"\\000\\001\\377\" }" + suffix)));

  KvStoreMultiopRequest removal;
  FillKvMutation(store, key, nullptr, creds, &removal);
  EXPECT_EQ(
      Hex(removal.SerializeAsString()),
      Hex(Encode("Multiop", prefix + "setop: false kvdeletemsg { " + target + " }" + suffix)));
}

}  // namespace
}  // namespace vekt::fs
