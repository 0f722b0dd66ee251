#include "rdma/connection/conn_table.h"

#include <algorithm>

#include "rdma/connection/rdma_conn.h"

namespace vekt::fs {

bool SameRdmaPeer(const RdmaConn& a, const RdmaConn& b) {
  return a.peerInfo.ipaddr() == b.peerInfo.ipaddr() &&
         a.peerInfo.rdmaport() == b.peerInfo.rdmaport() &&
         a.peerInfo.hostid() == b.peerInfo.hostid();
}

size_t RdmaConnHashTable::Bucket(const RdmaConn& conn) {
  const uint32_t sum = conn.peerInfo.ipaddr() + conn.peerInfo.rdmaport();
  return static_cast<size_t>((sum + conn.peerInfo.hostid()) % kBuckets);
}

void RdmaConnHashTable::Insert(RdmaConn* conn) {
  auto& bucket = buckets_[Bucket(*conn)];
  bucket.insert(bucket.begin(), conn);
  numElements_++;
}

RdmaConn* RdmaConnHashTable::Find(const RdmaConn& key) const {
  for (RdmaConn* conn : buckets_[Bucket(key)]) {
    if (SameRdmaPeer(*conn, key)) return conn;
  }
  return nullptr;
}

bool RdmaConnHashTable::Remove(const RdmaConn* conn) {
  auto& bucket = buckets_[Bucket(*conn)];
  const auto found = std::find(bucket.begin(), bucket.end(), conn);
  if (found == bucket.end()) return false;
  bucket.erase(found);
  numElements_--;
  return true;
}

}  // namespace vekt::fs
