// The settings of one streams client. The C API fills a configuration from key texts with
// SetConfigParam; the Java bridge uses the typed setters. A client copies the configuration it is
// given and works on its copy, so later changes to the caller's reach no existing client.
//
// Most keys mean what they mean for the common producer and consumer clients; the others begin with
// "streams." or are the file client's "fs.vekt.hardmount". A key that is known to those clients but
// has no effect here is refused by name rather than silently ignored. Refusals return EINVAL and
// are explained on standard error.
//
// No lock: one thread fills a configuration before handing it over.
#pragma once

#include <cstdint>
#include <string>

#include "base/string_ref.h"
#include "stream/client/runnel_magic.h"

namespace vekt::fs {

enum AutoResetOffset { RESET_NONE = 0, RESET_LATEST_OFFSET = 1, RESET_EARLIEST_OFFSET = 2 };
enum CDCOpenFormatType { COFT_NONE = 0, COFT_CDRECORD = 1, COFT_JSON = 2 };

class RunnelConfig final : public RunnelMagic {
 public:
  RunnelConfig();
  RunnelConfig(const RunnelConfig& other);
  RunnelConfig& operator=(const RunnelConfig&) = delete;
  ~RunnelConfig() override = default;

  // Sets one key from text. Null or empty texts, unknown keys and values that do not parse or lie
  // out of bounds are refused with EINVAL and leave the configuration as it was.
  [[nodiscard]] int SetConfigParam(const char* name, const char* value);
  // "latest", "earliest" or "none", exactly.
  [[nodiscard]] int SetAutoOffsetReset(const char* value);

  // Writes every printed key and its value to standard output, between two banner lines.
  void Print() const;

  // The typed setters check nothing.
  void SetClientId(StringRef id);
  void SetRpcTimeoutMs(int32_t ms) { rpcTimeoutMs_ = ms; }
  void SetHardMount(bool on) { hardMount_ = on; }
  void SetParallelFlushers(bool on) { parallelFlushersPerPartition_ = on; }
  void SetIsIdempotentProducer(bool on) { isIdempotentProducer_ = on; }
  void SetBufferMaxSize(int64_t bytes) { bufferMaxSize_ = bytes; }
  void SetBufferMaxMillis(int64_t ms) { bufferMaxMillis_ = ms; }
  void SetMetadataMaxAgeMillis(int64_t ms);
  void SetProducerStream(StringRef name) { producerDefaultStreamName_ = name.view(); }
  void SetMaxMessageSize(int32_t bytes) { maxMessageSize_ = bytes; }
  void SetGroupId(StringRef id) { groupId_ = id.view(); }
  void SetAutoCommitEnabled(bool on) { autoCommitEnabled_ = on; }
  void SetAutoCommitIntervalMillis(int64_t ms) { autoCommitIntervalMS_ = ms; }
  void SetFetchMsgMaxBytesPerPartition(int32_t bytes) { fetchMsgMaxBytesPerPartition_ = bytes; }
  void SetFetchMsgMaxBytes(int32_t bytes) { fetchMsgMaxBytes_ = bytes; }
  void SetFetchMsgMinBytes(int32_t bytes) { fetchMinBytes_ = bytes; }
  void SetFetchMaxWaitMs(int32_t ms) { fetchMaxWaitMs_ = ms; }
  void SetConsumerStream(StringRef name) { consumerDefaultStreamName_ = name.view(); }
  void SetNegativeOffsetOnEof(bool on) { negativeOffsetOnEof_ = on; }
  void SetMaxPollRecords(int32_t count) { maxPollRecords_ = count; }
  void SetCDCOpenFormatType(int32_t type) { cdcOFType_ = static_cast<CDCOpenFormatType>(type); }

  // Texts are views of this configuration's copies: null and 0 when empty.
  StringRef clientId() const { return View(clientId_); }
  uint64_t clientIdNum() const { return clientIdNum_; }
  int32_t rpcTimeoutMs() const { return rpcTimeoutMs_; }
  bool hardMount() const { return hardMount_; }
  bool parallelFlushersPerPartition() const { return parallelFlushersPerPartition_; }
  bool isIdempotentProducer() const { return isIdempotentProducer_; }
  int64_t bufferMaxSize() const { return bufferMaxSize_; }
  int64_t bufferMaxMillis() const { return bufferMaxMillis_; }
  int64_t maxMetadataAgeMillis() const { return metadataMaxAgeMillis_; }
  StringRef producerDefaultStreamName() const { return View(producerDefaultStreamName_); }
  int32_t maxMessageSize() const { return maxMessageSize_; }
  StringRef groupId() const { return View(groupId_); }
  bool autoCommitEnabled() const { return autoCommitEnabled_; }
  int64_t autoCommitIntervalMS() const { return autoCommitIntervalMS_; }
  int32_t fetchMsgMaxBytesPerPartition() const { return fetchMsgMaxBytesPerPartition_; }
  int32_t fetchMsgMaxBytes() const { return fetchMsgMaxBytes_; }
  int32_t fetchMinBytes() const { return fetchMinBytes_; }
  int32_t fetchMaxWaitMs() const { return fetchMaxWaitMs_; }
  AutoResetOffset autoOffsetReset() const { return autoOffsetReset_; }
  StringRef consumerDefaultStreamName() const { return View(consumerDefaultStreamName_); }
  int64_t unknownTopicsScanInterval() const { return unknownTopicsScanInterval_; }
  bool negativeOffsetOnEof() const { return negativeOffsetOnEof_; }
  int32_t maxPollRecords() const { return maxPollRecords_; }
  CDCOpenFormatType cdcOpenFormatType() const { return cdcOFType_; }

 private:
  friend struct ConfigKeys;

  static StringRef View(const std::string& text) {
    return text.empty() ? StringRef() : StringRef(text);
  }
  void RehashClientId();
  void RefreshUnknownTopicsScanInterval();

  std::string clientId_;
  uint64_t clientIdNum_ = 0;
  int32_t rpcTimeoutMs_ = 300000;
  bool hardMount_ = true;
  bool parallelFlushersPerPartition_ = true;
  bool isIdempotentProducer_ = false;
  int64_t bufferMaxSize_ = 33554432;
  int64_t bufferMaxMillis_ = 3000;
  int64_t metadataMaxAgeMillis_ = 300000;
  std::string producerDefaultStreamName_;
  int32_t maxMessageSize_ = 1048576;
  std::string groupId_;
  bool autoCommitEnabled_ = true;
  int64_t autoCommitIntervalMS_ = 1000;
  int32_t fetchMsgMaxBytesPerPartition_ = 1048576;
  int32_t fetchMsgMaxBytes_ = 52428800;
  int32_t fetchMinBytes_ = 1;
  int32_t fetchMaxWaitMs_ = 500;
  AutoResetOffset autoOffsetReset_ = RESET_LATEST_OFFSET;
  std::string consumerDefaultStreamName_;
  int64_t unknownTopicsScanInterval_ = 30000;
  bool negativeOffsetOnEof_ = false;
  int32_t maxPollRecords_ = -1;
  CDCOpenFormatType cdcOFType_ = COFT_NONE;
};

}  // namespace vekt::fs
