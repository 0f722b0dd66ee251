/*
 * Turns configuration texts into typed fields and prints them back. One table of keys drives both
 * directions: SetConfigParam scans it for the name and parses the value as the row says, and Print
 * walks the same rows. A refused value yields EINVAL and leaves its field as it was. Two fields
 * are derived, the client id's hash and the scan interval for unknown topics; the constructors and
 * the setters here recompute them after their source changes.
 */
#include "stream/config/runnel_config.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/murmur_hash.h"
#include "proto/runnelserver.pb.h"

namespace vekt::fs {
namespace {

// For messages only: passing a null pointer to a %s conversion is undefined.
const char* OrNull(const char* text) { return text != nullptr ? text : "(null)"; }

// True for an empty text, which the number readers would then take as 0; SetConfigParam refuses
// empty values before they get that far.
bool AllDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Accepts the two words in any letter case, "TRUE" as well as "true"; "1" or "yes" is EINVAL.
int GetBool(const char* text, bool* out) {
  std::string lower(text);
  // The cast matters: tolower is undefined for a negative char other than EOF, as bytes above 127
  // are where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "true") {
    *out = true;
  } else if (lower == "false") {
    *out = false;
  } else {
    return EINVAL;
  }
  return 0;
}

// Reads plain decimal digits: a sign, a blank or a unit suffix is EINVAL. The largest int64_t,
// 9223372036854775807, has 19 digits, so longer texts are refused unread, even if they only carry
// leading zeros.
int GetInt64(const char* text, int64_t* out) {
  const std::string_view digits(text);
  if (digits.size() > 19) {
    fprintf(stderr, "RunnelConfig::GetInt64 %s cannot be a long\n", text);
    return EINVAL;
  }
  if (!AllDigits(digits)) return EINVAL;
  uint64_t value = 0;  // 19 digits fit in 64 unsigned bits
  for (char c : digits) value = value * 10 + static_cast<uint64_t>(c - '0');
  // 19 digits reach 9999999999999999999, which is past the signed limit but has not wrapped in 64
  // unsigned bits, so the comparison sees the true value.
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    fprintf(stderr, "RunnelConfig::GetInt64 value %s, negative value not allowed\n", text);
    return EINVAL;
  }
  *out = static_cast<int64_t>(value);
  return 0;
}

int GetInt32(const char* text, int32_t* out) {
  const std::string_view digits(text);
  uint64_t value = 0;
  // Ten digits make at most 9999999999, which cannot overflow the 64-bit sum; 2147483648 is then
  // caught by the range test. A longer text is not scanned at all and gets the range message
  // whatever it contains.
  if (digits.size() <= 10) {
    if (!AllDigits(digits)) return EINVAL;
    for (char c : digits) value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (digits.size() > 10 || value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    fprintf(stderr, "RunnelConfig::GetInt32 %s cannot be an int\n", text);
    return EINVAL;
  }
  *out = static_cast<int32_t>(value);
  return 0;
}

const char* OffsetResetText(AutoResetOffset reset) {
  switch (reset) {
    case RESET_LATEST_OFFSET:
      return "latest";
    case RESET_EARLIEST_OFFSET:
      return "earliest";
    case RESET_NONE:
      return "none";
  }
  return "invalid";
}

}  // namespace

// Selects both the reader in Set and the output format in Print, so a new kind needs a case in
// each.
enum class KeyKind { kText, kBool, kInt32, kInt64, kOffsetReset };

// One row of the key table. `text` is the accessor that yields the key's name, and the pointers to
// members say where the value goes. The pointer that matches `kind` must be set, since Set and
// Print follow it without a test; kOffsetReset needs none, because its field is named directly.
struct ConfigKey {
  const std::string& (RunnelConfigDefaults::*text)() const;
  KeyKind kind;
  // False keeps the key out of Print, though it can still be set.
  bool printed;
  std::string RunnelConfig::*textField = nullptr;
  bool RunnelConfig::*boolField = nullptr;
  int32_t RunnelConfig::*int32Field = nullptr;
  int64_t RunnelConfig::*int64Field = nullptr;
  // Both bounds are consulted for kInt32 alone. GetInt32 yields no negative number, so the default
  // of 0 refuses nothing.
  int32_t atLeast = 0;                                   // refused with a message naming it
  int32_t atMost = std::numeric_limits<int32_t>::max();  // refused without a message
};

// The settable keys, in the order they are matched and printed. Each names its text in the key
// table message, how its value is read, its bound, and the field it sets.
struct ConfigKeys {
  using Key = ConfigKey;
  static constexpr KeyKind kText = KeyKind::kText;
  static constexpr KeyKind kBool = KeyKind::kBool;
  static constexpr KeyKind kInt32 = KeyKind::kInt32;
  static constexpr KeyKind kInt64 = KeyKind::kInt64;
  static constexpr KeyKind kOffsetReset = KeyKind::kOffsetReset;

  using C = RunnelConfig;
  using D = RunnelConfigDefaults;
  // The initialisers are positional, text, bool, int32 and int64 field in that order, hence the
  // nullptr placeholders before a later one. A field added here must also be added to the copy
  // constructor's list.
  static constexpr Key kKeys[] = {
      {&D::clientid, kText, true, &C::clientId_},
      {&D::rpctimeout, kInt32, true, nullptr, nullptr, &C::rpcTimeoutMs_, nullptr, 30000},
      {&D::hardmount, kBool, true, nullptr, &C::hardMount_},
      {&D::parallelflushersperpartition, kBool, true, nullptr, &C::parallelFlushersPerPartition_},
      {&D::buffermemory, kInt64, true, nullptr, nullptr, nullptr, &C::bufferMaxSize_},
      {&D::buffertime, kInt64, true, nullptr, nullptr, nullptr, &C::bufferMaxMillis_},
      {&D::metadatamaxage, kInt64, true, nullptr, nullptr, nullptr, &C::metadataMaxAgeMillis_},
      {&D::producerdefaultstream, kText, true, &C::producerDefaultStreamName_},
      {&D::maxmessagesize, kInt32, true, nullptr, nullptr, &C::maxMessageSize_, nullptr, 0,
       1000000000},
      {&D::groupid, kText, true, &C::groupId_},
      {&D::autocommitenabled, kBool, true, nullptr, &C::autoCommitEnabled_},
      {&D::autocommitinterval, kInt64, true, nullptr, nullptr, nullptr, &C::autoCommitIntervalMS_},
      {&D::fetchmsgmaxbytesperpartition, kInt32, true, nullptr, nullptr,
       &C::fetchMsgMaxBytesPerPartition_},
      {&D::fetchmsgmaxbytes, kInt32, false, nullptr, nullptr, &C::fetchMsgMaxBytes_},
      {&D::fetchminbytes, kInt32, true, nullptr, nullptr, &C::fetchMinBytes_},
      {&D::autooffsetreset, kOffsetReset, true},
      {&D::consumerdefaultstream, kText, true, &C::consumerDefaultStreamName_},
      {&D::negativeoffsetoneof, kBool, false, nullptr, &C::negativeOffsetOnEof_},
      {&D::maxpollrecords, kInt32, false, nullptr, nullptr, &C::maxPollRecords_},
  };

  // Parses into a local first and assigns only after the checks pass, so an error leaves the
  // configuration untouched.
  static int Set(RunnelConfig& config, const Key& key, const std::string& name, const char* value) {
    switch (key.kind) {
      case kText:
        config.*key.textField = value;
        break;
      case kBool: {
        bool flag = false;
        if (int err = GetBool(value, &flag); err != 0) return err;
        config.*key.boolField = flag;
        break;
      }
      case kInt32: {
        int32_t number = 0;
        if (int err = GetInt32(value, &number); err != 0) return err;
        // For the RPC time-out row, 29999 is refused here and 30000 passes.
        if (number < key.atLeast) {
          fprintf(stderr,
                  "RunnelConfig::SetConfigParam param %s, invalid value %d, must be atleast %d\n",
                  name.c_str(), number, key.atLeast);
          return EINVAL;
        }
        if (number > key.atMost) return EINVAL;
        config.*key.int32Field = number;
        break;
      }
      case kInt64: {
        int64_t number = 0;
        if (int err = GetInt64(value, &number); err != 0) return err;
        config.*key.int64Field = number;
        break;
      }
      case kOffsetReset:
        // Returns at once, as no derived field depends on the offset reset.
        return config.SetAutoOffsetReset(value);
    }
    // What follows from a field.
    if (key.textField == &C::clientId_) config.RehashClientId();
    // Rows of other kinds hold null in this pointer, so the comparison singles out one key.
    // Without the call the scan interval would still follow the old age.
    if (key.int64Field == &C::metadataMaxAgeMillis_) config.RefreshUnknownTopicsScanInterval();
    return 0;
  }

  static void Print(const RunnelConfig& config, const Key& key, const std::string& name) {
    printf("%s: \t", name.c_str());
    switch (key.kind) {
      case kText: {
        const std::string& text = config.*key.textField;
        if (text.empty()) {
          printf("(null)");
        } else {
          // At most 127 bytes, and no further than a NUL.
          printf("%.127s", text.c_str());
        }
        break;
      }
      case kBool:
        printf("%s", config.*key.boolField ? "true" : "false");
        break;
      case kInt32:
        printf("%" PRId32, config.*key.int32Field);
        break;
      case kInt64:
        printf("%" PRId64, config.*key.int64Field);
        break;
      case kOffsetReset:
        printf("%s", OffsetResetText(config.autoOffsetReset_));
        break;
    }
    printf("\n");
  }
};

RunnelConfig::RunnelConfig() : RunnelMagic(kConfig) {
  // Brings the derived fields in line with the initial values, for a configuration on which no
  // setter is ever called.
  RehashClientId();
  RefreshUnknownTopicsScanInterval();
}

// Every field but the derived ones, which follow from the copies.
RunnelConfig::RunnelConfig(const RunnelConfig& other)
    : RunnelMagic(kConfig),
      clientId_(other.clientId_),
      rpcTimeoutMs_(other.rpcTimeoutMs_),
      hardMount_(other.hardMount_),
      parallelFlushersPerPartition_(other.parallelFlushersPerPartition_),
      isIdempotentProducer_(other.isIdempotentProducer_),
      bufferMaxSize_(other.bufferMaxSize_),
      bufferMaxMillis_(other.bufferMaxMillis_),
      metadataMaxAgeMillis_(other.metadataMaxAgeMillis_),
      producerDefaultStreamName_(other.producerDefaultStreamName_),
      maxMessageSize_(other.maxMessageSize_),
      groupId_(other.groupId_),
      autoCommitEnabled_(other.autoCommitEnabled_),
      autoCommitIntervalMS_(other.autoCommitIntervalMS_),
      fetchMsgMaxBytesPerPartition_(other.fetchMsgMaxBytesPerPartition_),
      fetchMsgMaxBytes_(other.fetchMsgMaxBytes_),
      fetchMinBytes_(other.fetchMinBytes_),
      fetchMaxWaitMs_(other.fetchMaxWaitMs_),
      autoOffsetReset_(other.autoOffsetReset_),
      consumerDefaultStreamName_(other.consumerDefaultStreamName_),
      negativeOffsetOnEof_(other.negativeOffsetOnEof_),
      maxPollRecords_(other.maxPollRecords_),
      cdcOFType_(other.cdcOFType_) {
  // A member left out of the list above would silently take its default in the copy, with no
  // compile error.
  RehashClientId();
  RefreshUnknownTopicsScanInterval();
}

// Copies the bytes, so the caller's buffer may go afterwards. Unlike SetConfigParam, it takes an
// empty id too.
void RunnelConfig::SetClientId(StringRef id) {
  clientId_ = id.view();
  RehashClientId();
}

// Must run after every change of clientId_. The seed is fixed, so equal ids give equal numbers in
// separate configurations.
void RunnelConfig::RehashClientId() {
  clientIdNum_ = MurmurHash64A(clientId_.data(), clientId_.size(), kMurmurSeed);
}

void RunnelConfig::SetMetadataMaxAgeMillis(int64_t ms) {
  metadataMaxAgeMillis_ = ms;
  RefreshUnknownTopicsScanInterval();
}

void RunnelConfig::RefreshUnknownTopicsScanInterval() {
  // A tenth of the maximum age, but at least 10000: an age of 300000 gives 30000 and 50000 gives
  // 10000. At 100000 both branches agree, so the value does not jump there.
  unknownTopicsScanInterval_ = metadataMaxAgeMillis_ < 100000 ? 10000 : metadataMaxAgeMillis_ / 10;
}

// The match is exact, so "Latest" is refused, unlike the booleans. Null is compared as an empty
// text and ends in the same refusal.
int RunnelConfig::SetAutoOffsetReset(const char* value) {
  const std::string_view text = value != nullptr ? value : "";
  if (text == "latest") {
    autoOffsetReset_ = RESET_LATEST_OFFSET;
  } else if (text == "earliest") {
    autoOffsetReset_ = RESET_EARLIEST_OFFSET;
  } else if (text == "none") {
    autoOffsetReset_ = RESET_NONE;
  } else {
    fprintf(stderr, "RunnelConfig::SetAutoOffsetReset %s is invalid (latest/earliest/none)\n",
            OrNull(value));
    return EINVAL;
  }
  return 0;
}

int RunnelConfig::SetConfigParam(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) {
    fprintf(stderr, "RunnelConfig::SetConfigParam param %s, value %s cannot be NULL\n",
            OrNull(name), OrNull(value));
    return EINVAL;
  }
  // Stands after the null test because it reads both texts. It also means that a text key, once
  // set, cannot be emptied through this method.
  if (*name == '\0' || *value == '\0') {
    fprintf(stderr, "RunnelConfig::SetConfigParam param %s, value %s cannot be empty string\n",
            name, value);
    return EINVAL;
  }
  // Has to outlive the loop, since `text` is a reference obtained from it.
  const RunnelConfigDefaults texts;
  for (const ConfigKeys::Key& key : ConfigKeys::kKeys) {
    const std::string& text = (texts.*key.text)();
    // The first row whose name matches exactly decides the result, so the message below is reached
    // only for an unknown name.
    if (text == name) return ConfigKeys::Set(*this, key, text, value);
  }
  fprintf(stderr, "RunnelConfig invalid param_name %s (value %s)\n", name, value);
  return EINVAL;
}

void RunnelConfig::Print() const {
  const RunnelConfigDefaults texts;
  printf("***** Printing StreamsConfiguration *****\n");
  for (const ConfigKeys::Key& key : ConfigKeys::kKeys) {
    if (key.printed) ConfigKeys::Print(*this, key, (texts.*key.text)());
  }
  printf("***** Done printing StreamsConfiguration *****\n");
}

}  // namespace vekt::fs
