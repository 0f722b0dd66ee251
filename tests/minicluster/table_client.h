#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "proto/dbserver.pb.h"
#include "tests/minicluster/plain_client.h"

namespace vekt::fs {

// Table calls from bare requests. Rows are laid out here, and replies cut up here, from the
// format's description: per row its key, then the cells of each family.
class TableClient {
 public:
  // Cells of one family, one family after another.
  struct Row {
    std::string key;
    std::vector<std::pair<int32_t, std::string>> families;
  };

  // What a reply's data holds for one row: family id and cells.
  using Families = std::vector<std::pair<int32_t, std::string>>;

  explicit TableClient(MiniCluster& cluster, bool secure = false);

  // Of row bytes: the XOR of their little-endian 32-bit words, the last padded with zeros.
  static uint32_t Checksum(std::string_view bytes);
  // The cells of a family that has a single column with a single version.
  static std::string Cells(std::string_view column, std::string_view value, int64_t time);
  // The request for `rows`, whose bytes go to `data`.
  static PutRequest PutOf(const FidMsg& tablet, const std::vector<Row>& rows, std::string& data);
  // Seals `data` with a new key, which goes into the request.
  static void Seal(PutRequest& request, std::string& data);

  int Put(const std::string& node, const PutRequest& request, const std::string& data,
          PutResponse& reply, MiniCluster::Proc proc = PutProc);
  int Put(const std::string& node, const FidMsg& tablet, const std::vector<Row>& rows,
          PutResponse* reply = nullptr);

  // The rows read, in order; an empty list for a row that failed or has nothing.
  int Get(const std::string& node, const GetRequest& request, GetResponse& reply,
          std::vector<Families>& rows);
  static GetRequest GetOf(const FidMsg& tablet, const std::vector<std::string>& keys);
  // The families of one row, or the call's failure.
  int GetRow(const std::string& node, const FidMsg& tablet, const std::string& key,
             Families& families);

  // Keys and families of the rows scanned.
  int Scan(const std::string& node, const ScanRequest& request, ScanResponse& reply,
           std::vector<std::pair<std::string, Families>>& rows);

  // Brings sealed reply data back into the clear; EBADMSG if it does not open.
  static int Open(const Key& key, std::string& data);

  PlainClient plain;
};

}  // namespace vekt::fs
