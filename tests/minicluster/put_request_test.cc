// The table service's reader of put requests against the messages' own parse, on requests that
// clients write and on ones that no client writes; its rows' checksum against the client's.
#include "minicluster/services/put_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "proto/common.pb.h"
#include "trace/xor_crc32.h"

namespace vekt::fs::minicluster {
namespace {

// Writes wire bytes by hand, with the liberties that a parser must take or refuse: padded
// varints, wrong wire types, groups, unknown fields.
class Writer {
 public:
  explicit Writer(std::mt19937_64& random) : random_(random) {}

  void Varint(std::string& out, uint64_t value) {
    do {
      const auto low = static_cast<uint8_t>(value & 0x7f);
      value >>= 7;
      out += static_cast<char>(low | (value != 0 ? 0x80 : 0));
    } while (value != 0);
  }
  // Now and then with a byte of padding, which a parser takes as the same value.
  void PaddedVarint(std::string& out, uint64_t value) {
    if (Liberty(20)) {
      std::string bytes;
      Varint(bytes, value);
      bytes.back() = static_cast<char>(bytes.back() | 0x80);
      bytes += '\0';
      out += bytes;
    } else {
      Varint(out, value);
    }
  }
  void Tag(std::string& out, uint32_t field, int type) { Varint(out, uint64_t{field} << 3 | type); }
  void VarintField(std::string& out, uint32_t field, uint64_t value) {
    Tag(out, field, 0);
    PaddedVarint(out, value);
  }
  void Delimited(std::string& out, uint32_t field, const std::string& bytes) {
    Tag(out, field, 2);
    Varint(out, bytes.size());
    out += bytes;
  }
  // A field of the number with a random wire type: what a reader must skip, or refuse.
  void OddField(std::string& out, uint32_t field) {
    switch (random_() % 5) {
      case 0:
        return VarintField(out, field, random_());
      case 1:
        Tag(out, field, 1);
        out.append(8, 'x');
        return;
      case 2:
        return Delimited(out, field, "odd");
      case 3:
        Tag(out, field, 5);
        out.append(4, 'y');
        return;
      default:
        Tag(out, field, 3);  // A group with one varint in it.
        VarintField(out, 1, 7);
        Tag(out, field, 4);
    }
  }

  std::string Family() {
    std::string out;
    // Ids as clients send them, and now and then a negative one, ten bytes long.
    const int32_t id = Liberty(10) ? -static_cast<int32_t>(random_() % 5) - 1
                                   : static_cast<int32_t>(random_() % 8 + 1);
    VarintField(out, 1, static_cast<uint64_t>(static_cast<int64_t>(id)));
    VarintField(out, 2, random_() % 300);
    if (Liberty(10)) OddField(out, 3);
    // Now and then a field given again, of which the message keeps the last.
    if (Liberty(10)) VarintField(out, static_cast<uint32_t>(random_() % 2 + 1), random_() % 300);
    return out;
  }

  std::string Row() {
    std::string out;
    const int fields = static_cast<int>(random_() % 10);
    for (int i = 0; i < fields; ++i) {
      switch (random_() % 12) {
        case 0:
          VarintField(out, 1, static_cast<uint32_t>(random_()));
          break;
        case 1:
          VarintField(out, 2, random_() % 2000);
          break;
        case 2:
          VarintField(out, 3, random_() % 40);
          break;
        case 3:  // Negative times are ten bytes long.
          VarintField(out, 5, static_cast<uint64_t>(static_cast<int64_t>(random_() % 2000) - 1000));
          break;
        case 4:
          VarintField(out, 6, random_() % 3);
          break;
        case 5:
        case 6:
          Delimited(out, 7, Family());
          break;
        case 7:
          Delimited(out, 9, "uuid");
          break;
        case 8:  // A wide value for a 32-bit field, which the message cuts to its low bits.
          if (liberties) VarintField(out, static_cast<uint32_t>(random_() % 3 + 1), random_());
          break;
        default:
          if (Liberty(30)) OddField(out, static_cast<uint32_t>(random_() % 14 + 1));
      }
    }
    return out;
  }

  std::string Request() {
    std::string out;
    const int fields = static_cast<int>(random_() % 12);
    for (int i = 0; i < fields; ++i) {
      switch (random_() % 8) {
        case 0: {
          FidMsg tablet;
          tablet.set_cid(static_cast<uint32_t>(random_() % 5000));
          tablet.set_cinum(static_cast<uint32_t>(random_() % 50));
          Delimited(out, 1, tablet.SerializeAsString());
          break;
        }
        case 1:
          VarintField(out, 2, random_() % 9);
          break;
        case 2: {
          CredentialsMsg creds;
          creds.set_uid(static_cast<uint32_t>(random_() % 1000));
          Delimited(out, 5, creds.SerializeAsString());
          break;
        }
        case 3:
          if (Liberty(20)) OddField(out, static_cast<uint32_t>(random_() % 12 + 1));
          break;
        default:
          Delimited(out, 3, Row());
      }
    }
    return out;
  }

  // The bytes with one of them changed, cut short, or with garbage after them.
  void Damage(std::string& bytes) {
    if (bytes.empty()) return;
    switch (random_() % 3) {
      case 0:
        bytes[random_() % bytes.size()] = static_cast<char>(random_());
        return;
      case 1:
        bytes.resize(random_() % bytes.size());
        return;
      default:
        bytes += static_cast<char>(random_());
    }
  }

  // Without them, what the writer writes is what clients write.
  bool liberties = true;

 private:
  // Whether to take a liberty, now and then.
  bool Chance(int percent) { return static_cast<int>(random_() % 100) < percent; }
  bool Liberty(int percent) { return liberties && Chance(percent); }

  std::mt19937_64& random_;
};

void ExpectSameRow(const RowDescription& read, const RowDescription& parsed) {
  EXPECT_EQ(read.crc, parsed.crc);
  EXPECT_EQ(read.payloadLength, parsed.payloadLength);
  EXPECT_EQ(read.keyLength, parsed.keyLength);
  EXPECT_EQ(read.hasTimestamp, parsed.hasTimestamp);
  EXPECT_EQ(read.timestamp, parsed.timestamp);
  EXPECT_EQ(read.isDelete, parsed.isDelete);
  EXPECT_TRUE(std::ranges::equal(read.families, parsed.families));
}

// Whatever the bytes, the reader accepts what the message's parse accepts, and reads the same
// rows and the same rest of the request: on requests as clients write them, on liberties that no
// client takes, and on both damaged.
TEST(PutRequestRows, ReadsEveryRequestAsItsMessageDoes) {
  const uint64_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  Writer writer(random);
  int parsed = 0;
  constexpr int kRounds = 6000;
  for (int round = 0; round < kRounds; ++round) {
    writer.liberties = round % 3 != 0;
    std::string bytes = writer.Request();
    if (round % 3 == 2) writer.Damage(bytes);
    PutRequest message;
    const bool ok = message.ParseFromString(bytes);
    PutRequestRows rows;
    ASSERT_EQ(rows.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())), ok)
        << "round " << round;
    if (!ok) continue;
    ++parsed;
    ASSERT_EQ(rows.rows().size(), static_cast<size_t>(message.compressedrows_size()));
    std::vector<RowDescription::Family> families;
    for (int i = 0; i < message.compressedrows_size(); ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", row " + std::to_string(i));
      ExpectSameRow(rows.rows()[static_cast<size_t>(i)],
                    Describe(message.compressedrows(i), families));
    }
    message.clear_compressedrows();
    EXPECT_EQ(rows.message().SerializeAsString(), message.SerializeAsString()) << "round " << round;
  }
  // Every request written as clients write them parses, and some of the others.
  EXPECT_GT(parsed, kRounds / 3 + kRounds / 10);
}

// The node's checksum of a row's bytes is the client's, for every length across its wide and
// narrow steps and its tail, at every alignment of the bytes.
TEST(RowChecksum, IsTheClientsAtEveryLengthAndAlignment) {
  std::mt19937_64 random(7);
  std::string bytes(8 + 100, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length = 0; length <= 100; ++length) {
      EXPECT_EQ(RowChecksum(std::string_view(bytes).substr(offset, length)),
                XorCrc32::Of(bytes.data() + offset, length))
          << "offset " << offset << ", length " << length;
    }
  }
}

}  // namespace
}  // namespace vekt::fs::minicluster
