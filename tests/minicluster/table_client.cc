/*
 * Lays rows out as bytes with a matching put request, and cuts the bytes of get and scan replies
 * back into families. PutOf must come first, as it fills in lengths and checksums; Seal, where
 * wanted, then encrypts the finished bytes in place, and Put sends both. Get and Scan receive into
 * a large buffer, trim it to what the reply's index adds up to, pass it through Open if the reply
 * has a key, and split it. A failed call's value is passed on, and EBADMSG means that the bytes do
 * not fit their description.
 */
#include "tests/minicluster/table_client.h"

#include <gtest/gtest.h>

#include "security/security.h"

namespace vekt::fs {
namespace {

// Get and Scan receive into a buffer of this size, 4 MiB, so a sealed reply must fit with its 32
// extra bytes.
constexpr size_t kMostReplyData = 4 << 20;

template <typename Number>
void AppendNumber(std::string& out, Number number) {
  // Shifting puts the low byte first whatever the host's byte order: a uint16_t of 300 (0x012C)
  // becomes 2C 01.
  for (size_t i = 0; i < sizeof(number); ++i) out += static_cast<char>(number >> (8 * i));
}

// Cuts the families of one row off the front of `data`.
template <typename Values>
bool TakeFamilies(const Values& values, std::string_view& data, TableClient::Families& families) {
  for (const FamilyValueIndex& value : values) {
    // Checked before cutting, because substr would quietly return a shorter family and
    // remove_prefix must not go past the end.
    if (value.length() > data.size()) return false;
    families.emplace_back(value.id(), std::string(data.substr(0, value.length())));
    data.remove_prefix(value.length());
  }
  return true;
}

}  // namespace

TableClient::TableClient(MiniCluster& cluster, bool secure) : plain(cluster, secure) {}

uint32_t TableClient::Checksum(std::string_view bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The inner cast stops bytes from 0x80 up from being sign-extended over the other lanes. Bytes
    // 01 02 03 04 05 give 0x04030201 ^ 0x05 = 0x04030204.
    sum ^= uint32_t{static_cast<uint8_t>(bytes[i])} << (i % 4 * 8);
  }
  return sum;
}

std::string TableClient::Cells(std::string_view column, std::string_view value, int64_t time) {
  std::string cells = "\x84";
  AppendNumber(cells, static_cast<uint16_t>(column.size()));
  cells += column;
  // The type also fixes the width of the value's length: one byte up to 255, two up to 65535, four
  // beyond. Cells("c", "v", 5) is 84, 01 00, 'c', 90, eight bytes of time, 01, 'v': 15 bytes.
  const uint8_t type = value.size() < 0x100 ? 0x90 : value.size() < 0x10000 ? 0x91 : 0x92;
  cells += static_cast<char>(type);
  AppendNumber(cells, time);
  if (type == 0x90) AppendNumber(cells, static_cast<uint8_t>(value.size()));
  if (type == 0x91) AppendNumber(cells, static_cast<uint16_t>(value.size()));
  if (type == 0x92) AppendNumber(cells, static_cast<uint32_t>(value.size()));
  cells += value;
  return cells;
}

PutRequest TableClient::PutOf(const FidMsg& tablet, const std::vector<Row>& rows,
                              std::string& data) {
  PutRequest request;
  *request.mutable_tablet() = tablet;
  data.clear();
  for (const Row& row : rows) {
    CompressedRow& sent = *request.add_compressedrows();
    std::string bytes = row.key;
    for (const auto& [id, cells] : row.families) {
      FamilyValueIndex& family = *sent.add_families();
      family.set_id(id);
      family.set_length(cells.size());
      bytes += cells;
    }
    sent.set_compressedkeylength(row.key.size());
    // Counts the key as well as the cells: key "a" with 15 bytes of cells has key length 1 and
    // payload length 16. The checksum covers the same bytes.
    sent.set_payloadlength(bytes.size());
    sent.set_crc(Checksum(bytes));
    data += bytes;
  }
  return request;
}

void TableClient::Seal(PutRequest& request, std::string& data) {
  Security::GenerateRandomKey(request.mutable_putkey());
  std::string sealed(Security::GetEncryptedSize(data.size()), '\0');
  // ASSERT_EQ returns from this function only, so it has to be void, and after a failure `data`
  // and the encrypted length are still as they were.
  ASSERT_EQ(Security::Encrypt(&request.putkey(), reinterpret_cast<const uint8_t*>(data.data()),
                              data.size(), reinterpret_cast<uint8_t*>(sealed.data()), sealed.size(),
                              nullptr),
            0);
  request.set_encryptedlength(sealed.size());
  data = std::move(sealed);
}

int TableClient::Open(const Key& key, std::string& data) {
  // A reply can have a key and no bytes, when its rows hold nothing; there is nothing to decrypt
  // then.
  if (data.empty()) return 0;
  std::string plainText(data.size(), '\0');
  int length = 0;
  const int err =
      Security::Decrypt(&key, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                        reinterpret_cast<uint8_t*>(plainText.data()), plainText.size(), &length);
  // Sealing adds 32 bytes, so 132 sealed bytes must open to exactly 100.
  if (err != 0 || length != static_cast<int>(data.size()) - 32) return EBADMSG;
  data = plainText.substr(0, length);
  return 0;
}

int TableClient::Put(const std::string& node, const PutRequest& request, const std::string& data,
                     PutResponse& reply, MiniCluster::Proc proc) {
  const iovec buffer = {const_cast<char*>(data.data()), data.size()};
  return plain.Call(node, proc, request, reply, {.requestData = {&buffer, data.empty() ? 0u : 1u}});
}

int TableClient::Put(const std::string& node, const FidMsg& tablet, const std::vector<Row>& rows,
                     PutResponse* reply) {
  std::string data;
  PutResponse ignored;
  // `data` is bound by reference, so Put sees what PutOf wrote whichever argument is evaluated
  // first.
  return Put(node, PutOf(tablet, rows, data), data, reply ? *reply : ignored);
}

GetRequest TableClient::GetOf(const FidMsg& tablet, const std::vector<std::string>& keys) {
  GetRequest request;
  *request.mutable_tablet() = tablet;
  for (const std::string& key : keys) request.add_keys()->set_key(key);
  return request;
}

int TableClient::Get(const std::string& node, const GetRequest& request, GetResponse& reply,
                     std::vector<Families>& rows) {
  std::string data(kMostReplyData, '\0');
  iovec buffer = {data.data(), data.size()};
  if (const int err = plain.Call(node, GetProc, request, reply, {.replyData = {&buffer, 1}})) {
    return err;
  }
  size_t length = 0;
  for (const GetResponse_Row& row : reply.rows()) {
    for (const FamilyValueIndex& value : row.values()) length += value.length();
  }
  // The index gives lengths in the clear, hence 32 more for sealed bytes. With no cells the size
  // stays 0, which Open accepts.
  data.resize(reply.has_getkey() && length > 0 ? length + 32 : length);
  if (reply.has_getkey()) {
    if (const int err = Open(reply.getkey(), data)) return err;
  }
  rows.clear();
  for (const GetResponse_Row& row : reply.rows()) {
    // Each row is found by its own offset. substr throws on a start past the end, so the offset is
    // capped; the row then has no bytes left, and any family with a length fails as EBADMSG.
    std::string_view rest =
        std::string_view(data).substr(std::min<size_t>(row.offset(), data.size()));
    if (!TakeFamilies(row.values(), rest, rows.emplace_back())) return EBADMSG;
  }
  return 0;
}

int TableClient::GetRow(const std::string& node, const FidMsg& tablet, const std::string& key,
                        Families& families) {
  GetResponse reply;
  std::vector<Families> rows;
  if (const int err = Get(node, GetOf(tablet, {key}), reply, rows)) return err;
  if (rows.size() != 1) return EBADMSG;
  families = rows[0];
  // The call can succeed while the row itself failed, so the row's status is what the caller gets.
  return reply.rows(0).row_status();
}

int TableClient::Scan(const std::string& node, const ScanRequest& request, ScanResponse& reply,
                      std::vector<std::pair<std::string, Families>>& rows) {
  std::string data(kMostReplyData, '\0');
  iovec buffer = {data.data(), data.size()};
  if (const int err = plain.Call(node, ScanProc, request, reply, {.replyData = {&buffer, 1}})) {
    return err;
  }
  size_t length = 0;
  for (const ScanRow& row : reply.rows()) {
    // Unlike the data of a get, that of a scan carries the keys, each ahead of its row's cells.
    length += row.keylength();
    for (const FamilyValueIndex& value : row.values()) length += value.length();
  }
  data.resize(reply.has_scankey() && length > 0 ? length + 32 : length);
  if (reply.has_scankey()) {
    if (const int err = Open(reply.scankey(), data)) return err;
  }
  rows.clear();
  std::string_view rest = data;
  for (const ScanRow& row : reply.rows()) {
    if (row.keylength() > rest.size()) return EBADMSG;
    auto& [key, families] =
        rows.emplace_back(std::string(rest.substr(0, row.keylength())), Families());
    rest.remove_prefix(row.keylength());
    if (!TakeFamilies(row.values(), rest, families)) return EBADMSG;
  }
  return rest.empty() ? 0 : EBADMSG;
}

}  // namespace vekt::fs
