// The tables in which a server finds its connections by the peer's identity: the address, the RDMA
// port and the host id of `peerInfo`. The connections belong to their endpoints; a table only
// points at them. RDMA server queue only, no lock.
#pragma once

#include <cstddef>
#include <vector>

namespace vekt::fs {

struct RdmaConn;

class RdmaConnHashTable {
 public:
  static constexpr size_t kBuckets = 1031;

  // Enters the connection at the head of its bucket.
  void Insert(RdmaConn* conn);
  // The first entry of the same peer, or null.
  RdmaConn* Find(const RdmaConn& key) const;
  // Removes `conn`'s own entry; false when it has none.
  bool Remove(const RdmaConn* conn);

  // Every connection entered, bucket by bucket, each bucket from its head.
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (const auto& bucket : buckets_)
      for (RdmaConn* conn : bucket) visit(conn);
  }

  size_t numElements_ = 0;

 private:
  static size_t Bucket(const RdmaConn& conn);

  std::vector<std::vector<RdmaConn*>> buckets_ = std::vector<std::vector<RdmaConn*>>(kBuckets);
};

// Whether the two connections lead to the same peer.
bool SameRdmaPeer(const RdmaConn& a, const RdmaConn& b);

}  // namespace vekt::fs
