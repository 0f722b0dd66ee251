/*
 * Checks a stream descriptor and derives from it the split keys, table attributes and messages
 * family of the stream's table. IsValidStreamDesc is the gate: the other functions check nothing
 * again and rely on a descriptor that it accepted, for instance on a ttl that is not negative. The
 * partition limit and the pieces of a split key are read from the defaults of a proto message, so
 * a change to them is made in the schema. No state is kept between calls.
 */
#include "stream/admin/stream_desc.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "proto/streamdesc.pb.h"
#include "trace/trace.h"

namespace vekt::fs {

namespace {

constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max();

// The default instance is never filled in, so each getter gives the default declared in the
// schema.
const RunnelInternalDefaults& Names() { return RunnelInternalDefaults::default_instance(); }

}  // namespace

bool IsValidStreamDesc(const RunnelStreamDescriptor* desc) {
  if (desc == nullptr) {
    VEKT_TRACE(StreamsClient, Err, "IsValidStreamDesc: Stream descriptor cannot be null");
    return false;
  }
  const RunnelTableAttr& a = desc->runnelattr();
  // Only a count that was set is checked: an explicit 0 is refused, while an unset count passes
  // and becomes 1 in StreamSplitKeyCount.
  if (a.has_defaultnumfeedspertopic()) {
    if (a.defaultnumfeedspertopic() < 1) {
      VEKT_TRACE(StreamsClient, Err,
                 "IsValidStreamDesc: Number of default partitions cannot be less than 1");
      return false;
    }
    if (a.defaultnumfeedspertopic() > Names().maxfeedspertopic()) {
      VEKT_TRACE(StreamsClient, Err,
                 "IsValidStreamDesc: Number of default partitions cannot exceed %d",
                 Names().maxfeedspertopic());
      return false;
    }
  }
  if (desc->has_ttlsecs() && desc->ttlsecs() < 0) {
    VEKT_TRACE(StreamsClient, Err, "IsValidStreamDesc: TTL cannot be negative");
    return false;
  }
  // An explicit CompactionDisable passes just as an unset field does.
  if (a.has_compactionconfig() && a.compactionconfig() != CompactionDisable) {
    VEKT_TRACE(StreamsClient, Err,
               "IsValidStreamDesc: Log compaction can not be set at the time of stream create");
    return false;
  }
  // Absent values read 0 and pass; the upper bound is printed though no int64 can exceed it.
  if (a.mincompactionlagms() < 0) {
    VEKT_TRACE(StreamsClient, Err,
               "IsValidStreamDesc: mincompactionlag must be between [0, %" PRId64 "]", kMaxMillis);
    return false;
  }
  if (a.compactionthrottlefactor() < 0) {
    VEKT_TRACE(StreamsClient, Err,
               "IsValidStreamDesc: throttle factor must be between [0, %" PRId64 "]", kMaxMillis);
    return false;
  }
  if (a.deleteretentionms() < 0) {
    VEKT_TRACE(StreamsClient, Err,
               "IsValidStreamDesc: deleteRetention must be between [0, %" PRId64 "]", kMaxMillis);
    return false;
  }
  return true;
}

int64_t StreamTtlMillis(int64_t ttlsecs) {
  // A valid descriptor has no negative ttl; the product would overflow above this.
  if (ttlsecs > kMaxMillis / 1000) return kMaxMillis;
  // The largest ttl that gets here, 9223372036854775 seconds, gives 9223372036854775000, still
  // within int64.
  return ttlsecs * 1000;
}

int32_t StreamSplitKeyCount(const RunnelStreamDescriptor& desc) {
  const RunnelTableAttr& a = desc.runnelattr();
  return a.has_defaultnumfeedspertopic() ? a.defaultnumfeedspertopic() : 1;
}

std::string StreamSplitKey(uint32_t feedId) {
  const RunnelInternalDefaults& v = Names();
  char format[32];
  // The key is printed in two steps: this one puts the type byte and the prefix in front of the
  // conversion held in keyfmtfeedid, and the next applies the result to feedId. The type byte and
  // the prefix therefore must not contain a percent sign, and the conversion must take exactly one
  // unsigned int.
  std::snprintf(format, sizeof(format), "%c%s%s", static_cast<char>(v.rowkeytypestring()),
                v.keyprefixfeedid().c_str(), v.keyfmtfeedid().c_str());
  char key[32];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int n = std::snprintf(key, sizeof(key), format, feedId);
#pragma GCC diagnostic pop
  // snprintf returns the length it wanted, not what it wrote, so a longer key is cut to the 31
  // characters that fit, and an error gives an empty key.
  return std::string(key, n < 0 ? 0 : static_cast<size_t>(n) < sizeof(key) ? n : sizeof(key) - 1);
}

void FillStreamTableAttr(const RunnelStreamDescriptor& desc, TableAttr* attr) {
  *attr->mutable_runnelattr() = desc.runnelattr();
  if (desc.has_clientcompression()) attr->set_clientcompression(desc.clientcompression());
  attr->set_json(true);
  attr->set_isrunneltable(true);
  attr->set_maxvalueszinmemindex(0xFFFFFFFFu);
}

void FillStreamMessagesFamily(const RunnelStreamDescriptor& desc, SchemaFamily* family) {
  // An unset field is not touched, so the family keeps whatever the caller had put there.
  if (desc.has_compressionalgo()) family->set_compression(desc.compressionalgo());
  if (desc.has_ttlsecs()) family->set_ttl(StreamTtlMillis(desc.ttlsecs()));
}

}  // namespace vekt::fs
