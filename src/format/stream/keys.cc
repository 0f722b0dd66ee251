/*
 * Turns stream identities (feed, topic, instance number, sequence, group) into byte-ordered row
 * keys and parses such keys back. Most encoders list their parts as KeyField values and hand them
 * to BuildKey, which measures, allocates and writes in that order, while most decoders step a
 * KeyReader through the same layout from the front. Numbers in row keys have a fixed width and
 * lower-case hex digits, so for non-negative values byte order equals numeric order and range
 * scans work. A number that does not fit gives an empty key, and a mismatch makes a decoder report
 * failure. Key memory comes from an arena when one is set and otherwise from new[], which the
 * receiver must then release with delete[].
 */
#include "format/stream/keys.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/arena.h"
#include "format/stream/key_layout.h"
#include "proto/common.pb.h"
#include "proto/runnelserver.pb.h"

namespace vekt::fs {

namespace {

// Protobuf builds each string default of the layout table on its first read, inside its own
// library, where the race detector cannot see how two threads' first reads are ordered. All of them
// are read once while the library loads, before any thread of ours runs.
[[maybe_unused]] const bool kLayoutDefaultsBuilt = [] {
  // The default instance has no field set, so each accessor below hands out its field's default,
  // which is the read that builds it.
  const RunnelInternalDefaults& v = RunnelInternalDefaults::default_instance();
  size_t total = 0;
  // Taking an address here calls the accessor, so listing a field is enough to build it. A string
  // default left out of the list would still be built at its first read, possibly on a running
  // thread.
  for (const std::string* name : {&v.cftopicmeta(),
                                  &v.cfmessages(),
                                  &v.cfcursors(),
                                  &v.cffeedassigns(),
                                  &v.keyprefixfeedid(),
                                  &v.keyfmtfeedid(),
                                  &v.keyfmtseq(),
                                  &v.keyseqinfinity(),
                                  &v.keyfmttopicuniq(),
                                  &v.keyprefixtopicmeta(),
                                  &v.keyprefixtopicmetaend(),
                                  &v.keyprefixtopiclogcompaction(),
                                  &v.keyprefixtopiclogcompactionend(),
                                  &v.hattrisrunneltable(),
                                  &v.hattrautocreatetopics(),
                                  &v.hattrdefaultpartitions(),
                                  &v.keycursorprefix(),
                                  &v.keycursorprefixend(),
                                  &v.keyprefixgroup(),
                                  &v.keyprefixlistener(),
                                  &v.keyfmtlistenerlen(),
                                  &v.keyprefixtopicname(),
                                  &v.keytopicend(),
                                  &v.keytopicupperbound(),
                                  &v.ftopicuniq(),
                                  &v.ftopicupdateseq(),
                                  &v.ftopicisdeleted(),
                                  &v.ftopicfeedids(),
                                  &v.ftopictag(),
                                  &v.ftopicupdateseqwithv(),
                                  &v.ftopicisdeletedwithv(),
                                  &v.ftopicuniqwithv(),
                                  &v.ftopicfeedidswithv(),
                                  &v.fmsgslist(),
                                  &v.fmsgskey(),
                                  &v.fmsgsvalue(),
                                  &v.fmsgsprod(),
                                  &v.fmsgscount(),
                                  &v.fmsgstimestamptype(),
                                  &v.fmsgstimestampdelta(),
                                  &v.fmsgheaders(),
                                  &v.fmsgscompactions(),
                                  &v.fmsgsidempotentprod(),
                                  &v.fmsgsseqnum(),
                                  &v.fcursor(),
                                  &v.ftimestamp(),
                                  &v.fmetadata(),
                                  &v.keyassignprefix(),
                                  &v.keyassignprefixend(),
                                  &v.fassignseqnumwithv(),
                                  &v.fassignseqnum(),
                                  &v.fassignfeeds(),
                                  &v.fassignfeedswithv(),
                                  &v.fassignlcstats(),
                                  &v.fassignlcnumfeeds(),
                                  &v.fassignlcfeedid(),
                                  &v.fassignlastlctime(),
                                  &v.fassignlastlccompacttime(),
                                  &v.fassignlcstatus(),
                                  &v.ftopictagwithv(),
                                  &v.ftopictagupstreamdesc(),
                                  &v.ftopictagcolumnfamilynames(),
                                  &v.ftopictagcolumnfamilyids(),
                                  &v.ftopictagcolumnfamilyjsonpaths(),
                                  &v.ftopictagupstreamdescclustername(),
                                  &v.ftopictagupstreamdesctablepath(),
                                  &v.ftopictagupstreamdesctableuuid(),
                                  &v.ftopictagupstreamdescispaused(),
                                  &v.ftopictagupstreamdescidx(),
                                  &v.ftopictagupstreamdescreplicaidxinupstream(),
                                  &v.ftopictagupstreamdescmultiversion(),
                                  &v.ftopictimestamptype(),
                                  &v.ftopictagcdcinfo(),
                                  &v.ftopictagcdcinfoprevdatatype(),
                                  &v.ftopictagcdcinfonewdatatype(),
                                  &v.ftopictagcdcinfoincludefields(),
                                  &v.ftopictagcdcinfoincludefieldsfamily(),
                                  &v.ftopictagcdcinfoincludefieldsqualifers(),
                                  &v.ftopictagcdcinfoversion(),
                                  &v.fenclrownummsgs(),
                                  &v.fenclrowoffset(),
                                  &v.idempotentproducerkey(),
                                  &v.fmaxseqnum(),
                                  &v.fmsgsoffsetdelta(),
                                  &v.fidempotentproducermaxpid(),
                                  &v.fmsgsexpireidempotentprodid()}) {
    total += name->size();
  }
  return total != 0;
}();

}  // namespace

using namespace stream_keys;

namespace {

// One field of a key: a byte, a run of bytes, or a number in fixed-width lower-case hex. A field
// that its width cannot hold makes the whole key empty.
struct KeyField {
  // The kind decides which members count: kByte uses byte, kBytes uses bytes, and kHex uses value,
  // width and fits.
  enum Kind : uint8_t { kByte, kBytes, kHex };
  Kind kind;
  char byte = 0;
  // Only a view, so the text behind it must stay alive until BuildKey has copied it.
  std::string_view bytes;
  uint64_t value = 0;
  uint32_t width = 0;
  bool fits = true;

  // A hex field takes its full width however small the number is, which keeps the later fields at
  // predictable places.
  size_t Size() const { return kind == kByte ? 1 : kind == kBytes ? bytes.size() : width; }
};

KeyField Byte(char byte) { return {.kind = KeyField::kByte, .byte = byte}; }
KeyField Bytes(std::string_view bytes) { return {.kind = KeyField::kBytes, .bytes = bytes}; }
// The number fits when nothing is left above its width: with width 3 the shift is 12 bits, so 4095
// passes and 4096 does not. Widths of 16 and more are tested first because shifting a 64-bit value
// by 64 is undefined.
KeyField Hex(uint64_t value, uint32_t width) {
  const bool fits = width >= 16 || value >> (4 * width) == 0;
  return {.kind = KeyField::kHex, .value = value, .width = width, .fits = fits};
}
KeyField Feed(int feedId) {
  KeyField field = Hex(static_cast<uint32_t>(feedId), kFeedWidth);
  // Replaces the result from Hex with a check on the signed number, so a negative feed is refused
  // by its sign.
  field.fits = feedId >= 0 && feedId <= kMaxFeedsPerTopic;
  return field;
}
// Going through uint32_t keeps a negative number within 8 digits: -1 becomes ffffffff. Widened
// straight to 64 bits it would carry 16 digits and not fit.
KeyField Uniq(int topicUniq) { return Hex(static_cast<uint32_t>(topicUniq), kTopicUniqWidth); }
// A sequence fills all 16 digits, so it always fits. A negative one has its top bit set and sorts
// after the infinity key.
KeyField Seq(int64_t seq) { return Hex(static_cast<uint64_t>(seq), kSeqWidth); }

// Fills from the last digit to the first, taking the low four bits each time, so leading zeros
// appear by themselves: 26 in width 3 writes a, then 1, then 0, giving "01a".
void WriteHex(uint64_t value, uint32_t width, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint32_t i = width; i-- > 0; value >>= 4) out[i] = kDigits[value & 15];
}

// Sizes the key from its fields, takes size + 1 bytes from `allocate` and ends the key with a NUL.
template <typename Allocate>
StringRef BuildKey(Allocate&& allocate, std::initializer_list<KeyField> fields) {
  // The first pass measures and checks every field before anything is allocated, so a refused key
  // leaves no memory behind.
  size_t size = 0;
  for (const KeyField& field : fields) {
    if (!field.fits) return {};
    size += field.Size();
  }
  // The extra byte is for the closing NUL, which the returned size leaves out.
  char* key = allocate(size + 1);
  char* out = key;
  for (const KeyField& field : fields) {
    switch (field.kind) {
      case KeyField::kByte:
        *out = field.byte;
        break;
      case KeyField::kBytes:
        // An empty view may hold a null pointer, which memcpy must not receive even for zero
        // bytes.
        if (!field.bytes.empty()) memcpy(out, field.bytes.data(), field.bytes.size());
        break;
      case KeyField::kHex:
        WriteHex(field.value, field.width, out);
        break;
    }
    out += field.Size();
  }
  *out = '\0';
  return {key, size};
}

// Used by encoders that take no arena; their result must be released with delete[].
char* HeapKey(size_t size) { return new char[size]; }

// Walks a key from its start; every step fails once the key has ended or does not match.
class KeyReader {
 public:
  // Keeps a view of the key rather than a copy, so the key's bytes must outlive the reader and the
  // names it gives out.
  explicit KeyReader(StringRef key) : key_(key.view()) {}

  size_t Position() const { return pos_; }
  size_t Left() const { return key_.size() - pos_; }
  std::string_view Rest() const { return key_.substr(pos_); }

  bool Expect(char byte) {
    if (Left() < 1 || key_[pos_] != byte) return false;
    ++pos_;
    return true;
  }
  // substr stops at the end of the key, so a key that is too short compares unequal instead of
  // being read past its end. A failed step leaves the position where it was.
  bool Expect(std::string_view bytes) {
    if (key_.substr(pos_, bytes.size()) != bytes) return false;
    pos_ += bytes.size();
    return true;
  }
  bool Hex(uint32_t width, int64_t* value) {
    if (!RunnelKeyFormat::DecodeHexString(StringRef(Rest()), width, value)) return false;
    pos_ += width;
    return true;
  }
  // The bytes up to the next `end`, which is passed over. False without one.
  bool Until(char end, std::string_view* name) {
    // The first `end` wins, so a topic name that itself holds ':' would be cut there. Two
    // neighbouring positions give an empty name, which callers refuse where it matters.
    const size_t at = key_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    *name = key_.substr(pos_, at - pos_);
    pos_ = at + 1;
    return true;
  }

 private:
  std::string_view key_;
  size_t pos_ = 0;
};

// 03 "p" feed "t" name ":" uniq: the first 15 + N bytes of message and index keys.
bool ReadSeqPrefix(KeyReader& in, std::string_view* topic, int* feedId, int* topicUniq) {
  int64_t feed = 0;
  int64_t uniq = 0;
  if (!in.Expect(kRowKeyTypeString) || !in.Expect(kFeedPrefix) || !in.Hex(kFeedWidth, &feed)) {
    return false;
  }
  *feedId = static_cast<int>(feed);
  if (!in.Expect(kTopicPrefix[0]) || in.Left() == 0) return false;
  if (!in.Until(kTopicEnd, topic) || topic->empty()) return false;
  if (!in.Hex(kTopicUniqWidth, &uniq)) return false;
  *topicUniq = static_cast<int>(static_cast<uint32_t>(uniq));
  return true;
}

// Counts 7-bit groups: 127 needs one byte, 128 needs two and 16384 needs three. Zero still takes
// one.
size_t VleBytes(uint32_t val) {
  size_t n = 1;
  while (val >= 0x80) val >>= 7, ++n;
  return n;
}

constexpr uint32_t kMsgCountLimit = 1u << 28;  // 8 characters hold four 7-bit groups

}  // namespace

// Reads exactly `width` digits and ignores whatever follows, so callers can pass the rest of a
// longer key. Upper-case digits are refused, since WriteHex writes lower case only and each number
// keeps one spelling. Sixteen digits with the top bit set come back negative, which mirrors the
// cast in Seq. The output may be null and is written only on success.
bool RunnelKeyFormat::DecodeHexString(StringRef key, uint32_t width, int64_t* retValue) {
  if (key.size() < width) return false;
  uint64_t value = 0;
  for (uint32_t i = 0; i < width; ++i) {
    const char c = key.data()[i];
    uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    value = value * 16 + digit;
  }
  if (retValue != nullptr) *retValue = static_cast<int64_t>(value);
  return true;
}

// Feed 26 becomes the type byte followed by "p01a". Any feed outside 0 to 4095 gives an empty key.
StringRef RunnelKeyFormat::EncodeFeedId(int feedId) {
  return BuildKey(HeapKey, {Byte(kRowKeyTypeString), Bytes(kFeedPrefix), Feed(feedId)});
}

// Looks at the first five bytes only, so a longer key that begins with a feed, such as a message
// key, is accepted too.
bool RunnelKeyFormat::DecodeFeedId(StringRef pkey, int* feedIdp) {
  KeyReader in(pkey);
  int64_t feed = 0;
  if (!in.Expect(kRowKeyTypeString) || !in.Expect(kFeedPrefix) || !in.Hex(kFeedWidth, &feed)) {
    return false;
  }
  if (feedIdp != nullptr) *feedIdp = static_cast<int>(feed);
  return true;
}

// Parses into locals first, so no output changes unless the whole prefix is valid. Each output may
// be null, and the prefix is set over the bytes of mkey.
bool RunnelKeyFormat::DecodeSeqPrefix(const StringRef& mkey, StringRef* topicp, int* feedIdp,
                                      int* topicUniqp, StringRef* topicFeedp) {
  KeyReader in(mkey);
  std::string_view topic;
  int feedId = 0;
  int topicUniq = 0;
  if (!ReadSeqPrefix(in, &topic, &feedId, &topicUniq)) return false;
  if (feedIdp != nullptr) *feedIdp = feedId;
  if (topicp != nullptr) *topicp = topic;
  if (topicUniqp != nullptr) *topicUniqp = topicUniq;
  if (topicFeedp != nullptr) *topicFeedp = StringRef(mkey.data(), in.Position());
  return true;
}

// The prefix outputs are set before the sequence is looked at, so they can hold values even when
// the result is RUNNEL_MSG_KEY_INVALID. Bytes after the 16 sequence digits are ignored, which lets
// keys with a count suffix through.
RunnelMsgKeyType RunnelKeyFormat::DecodeMsgKey(const StringRef& mkey, StringRef* topicp,
                                               int* feedIdp, int* topicUniqp, StringRef* seqPrefixp,
                                               int64_t* seqp) {
  StringRef prefix;
  if (!DecodeSeqPrefix(mkey, topicp, feedIdp, topicUniqp, &prefix)) return RUNNEL_MSG_KEY_INVALID;
  if (seqPrefixp != nullptr) *seqPrefixp = prefix;
  const std::string_view seqText = mkey.view().substr(prefix.size());
  if (seqText.size() < kSeqWidth) return RUNNEL_MSG_KEY_INVALID;
  // Has to come before the ordinary decoding: the infinity text is also valid hex and would
  // otherwise be reported as a plain sequence number.
  if (seqText.substr(0, kSeqWidth) == kSeqInfinity) {
    if (seqp != nullptr) *seqp = kSeqInfinityValue;
    return RUNNEL_MSG_KEY_INFINITY;
  }
  return DecodeHexString(StringRef(seqText), kSeqWidth, seqp) ? RUNNEL_MSG_KEY_SEQNUM
                                                              : RUNNEL_MSG_KEY_INVALID;
}

int64_t RunnelKeyFormat::DecodeMsgCount(StringRef mkey) {
  StringRef prefix;
  if (!DecodeSeqPrefix(mkey, nullptr, nullptr, nullptr, &prefix)) return 0;
  // For topic "ab" the prefix is 17 bytes and the sequence ends at byte 33, so a key of 35 bytes
  // has a two-byte count. Zero is returned both for a key without a suffix and for one that does
  // not parse.
  const size_t fixed = prefix.size() + kSeqWidth;
  if (mkey.size() <= fixed) return 0;
  return DecodeCount(reinterpret_cast<const uint8_t*>(mkey.data()) + fixed, mkey.size() - fixed);
}

// When nothing follows the sequence, *msgCount keeps the value the caller put there, so set it
// beforehand. A null seqPrefix or msgCount gives false after the other outputs have been written.
bool RunnelKeyFormat::DecodeSeqPrefixAndMsgCount(const StringRef& mkey, StringRef* topic,
                                                 int* feedIdp, int* topicUniqp,
                                                 StringRef* seqPrefix, uint32_t* msgCount) {
  StringRef prefix;
  if (!DecodeSeqPrefix(mkey, topic, feedIdp, topicUniqp, &prefix)) return false;
  if (seqPrefix == nullptr || msgCount == nullptr) return false;
  *seqPrefix = prefix;
  const size_t fixed = prefix.size() + kSeqWidth;
  if (mkey.size() > fixed) {
    *msgCount =
        DecodeCount(reinterpret_cast<const uint8_t*>(mkey.data()) + fixed, mkey.size() - fixed);
  }
  return true;
}

// Splits the number into 7-bit groups, lowest first, with the high bit marking that more follow,
// then spreads each byte over two characters. 300 becomes the bytes AC 02 and then the text
// "<:20". Values from 2^28 up return 0 and write nothing; for the rest `out` needs room for up to
// 8 bytes.
size_t RunnelKeyFormat::EncodeMsgCount(uint32_t val, uint8_t* out) {
  if (val >= kMsgCountLimit) return 0;
  // Four bytes suffice because the limit above leaves at most 28 bits, which is four groups.
  uint8_t vle[kMsgCountMaxWidth / 2];
  size_t n = 0;
  for (; val >= 0x80; val >>= 7) vle[n++] = static_cast<uint8_t>(val | 0x80);
  vle[n++] = static_cast<uint8_t>(val);
  return ExpandNybblesIntoBytes(vle, n, out);
}

// Must agree with what EncodeMsgCount writes: 127 takes 2 bytes, 128 takes 4, and a count over the
// limit gives 0 in both.
size_t RunnelKeyFormat::EncodeGetNumBytes(uint32_t val) {
  return val >= kMsgCountLimit ? 0 : 2 * VleBytes(val);
}

// Two reserved NUL bytes decode to 0, so a placeholder not yet filled in reads as no count. The
// length check also keeps the local buffer from overflowing.
uint32_t RunnelKeyFormat::DecodeCount(const uint8_t* input, size_t inputSize) {
  if (inputSize == 0 || inputSize % 2 != 0 || inputSize > kMsgCountMaxWidth) return 0;
  uint8_t vle[kMsgCountMaxWidth / 2];
  const size_t n = ShrinkBytesIntoNybbles(input, inputSize, vle);
  return DecodeVLE(vle, n);
}

// The low half goes first, and adding '0' turns 0 to 15 into the characters '0' to '?'. AC
// therefore becomes "<:", and outBuffer needs twice inSize.
size_t RunnelKeyFormat::ExpandNybblesIntoBytes(const uint8_t* inBuffer, size_t inSize,
                                               uint8_t* outBuffer) {
  for (size_t i = 0; i < inSize; ++i) {
    outBuffer[2 * i] = static_cast<uint8_t>('0' + (inBuffer[i] & nybbleMask));
    outBuffer[2 * i + 1] = static_cast<uint8_t>('0' + (inBuffer[i] >> 4));
  }
  return 2 * inSize;
}

size_t RunnelKeyFormat::ShrinkBytesIntoNybbles(const uint8_t* inBuffer, size_t inSize,
                                               uint8_t* outBuffer) {
  for (size_t i = 0; i < inSize / 2; ++i) {
    // The characters '0' to '?' are 0x30 to 0x3F, so masking alone recovers each half without
    // subtracting '0'.
    outBuffer[i] = static_cast<uint8_t>((inBuffer[2 * i] & nybbleMask) |
                                        (inBuffer[2 * i + 1] & nybbleMask) << 4);
  }
  return inSize / 2;
}

// Adds up groups from the lowest and stops at the first byte whose high bit is clear: AC 02 gives
// 44 + 2 * 128 = 300.
uint32_t RunnelKeyFormat::DecodeVLE(const uint8_t* input, size_t inputSize) {
  uint32_t value = 0;
  // Four groups fill the 28 bits a count may have; a fifth would shift past 32.
  for (size_t i = 0; i < inputSize && i < kMsgCountMaxWidth / 2; ++i) {
    value |= static_cast<uint32_t>(input[i] & 0x7F) << (7 * i);
    if ((input[i] & 0x80) == 0) break;
  }
  return value;
}

bool RunnelKeyFormat::VerifyBytesForMsgCountKey(const StringRef* rowKey, int /*numRecords*/) {
  // Counted from the end, the topic name's ':' is the last byte whose place is fixed: it stands
  // here exactly when the sequence is followed by the two reserved bytes.
  const size_t fromEnd = kTopicUniqWidth + kSeqWidth + 1 + kMsgCountMinWidth;
  // The distance is 8 + 16 + 1 + 2 = 27. With topic "ab" and two reserved bytes the key has 35
  // bytes and index 8 holds the ':'; without them it has 33 and index 6 holds 'a'. The size test
  // keeps the subtraction from wrapping.
  return rowKey != nullptr && rowKey->size() >= fromEnd &&
         rowKey->data()[rowKey->size() - fromEnd] == kTopicEnd;
}

// Decides who owns the key: with an arena the memory belongs to it and must not be deleted,
// without one the receiver must use delete[].
char* RunnelKeyFormat::AllocateKey(size_t size) {
  return arena_ != nullptr ? arena_->AllocateAligned(size) : new char[size];
}

// Topic "ab", feed 1, instance 2 and sequence 5 give the type byte, "p001tab:00000002" and
// "0000000000000005", 33 bytes in all. Despite its name, appendByte adds two NUL bytes, the
// smallest room a count can take.
StringRef RunnelKeyFormat::EncodeMsgKey(const StringRef& topic, int feedId, int topicUniq,
                                        int64_t seq, bool appendByte) {
  static constexpr char kPlaceholder[kMsgCountMinWidth] = {kMsgCountPlaceholder,
                                                           kMsgCountPlaceholder};
  return BuildKey(
      [this](size_t size) { return AllocateKey(size); },
      {Byte(kRowKeyTypeString), Bytes(kFeedPrefix), Feed(feedId), Bytes(kTopicPrefix), Bytes(topic),
       Byte(kTopicEnd), Uniq(topicUniq), Seq(seq),
       Bytes(appendByte ? std::string_view(kPlaceholder, kMsgCountMinWidth) : std::string_view())});
}

// Uses the infinity sequence, so the key sorts after the rows of the same prefix with any lower
// non-negative sequence and can serve as their upper end.
StringRef RunnelKeyFormat::EncodeMsgKey(const StringRef& topic, int feedId, int topicUniq) {
  return EncodeMsgKey(topic, feedId, topicUniq, kSeqInfinityValue, false);
}

StringRef RunnelKeyFormat::EncodeMsgKey(const StringRef& topic, int feedId, int topicUniq,
                                        bool appendByte) {
  return EncodeMsgKey(topic, feedId, topicUniq, kSeqInfinityValue, appendByte);
}

// Moves the sequence on by incNumSeq and rebuilds the key without a count suffix, even if mkey had
// one: sequence 10 with 3 gives 13, written as d in the last digit. An infinity key has no
// successor and gives an empty key.
StringRef RunnelKeyFormat::GetNextMsgKey(StringRef mkey, int incNumSeq) {
  StringRef topic;
  int feedId = 0;
  int topicUniq = 0;
  int64_t seq = 0;
  if (DecodeMsgKey(mkey, &topic, &feedId, &topicUniq, nullptr, &seq) != RUNNEL_MSG_KEY_SEQNUM) {
    return {};
  }
  int64_t next = 0;
  // Refuses a negative start, an overflowing sum, and a negative incNumSeq that would go below
  // zero, since a negative sequence would break the key order.
  if (seq < 0 || __builtin_add_overflow(seq, incNumSeq, &next) || next < 0) return {};
  return EncodeMsgKey(topic, feedId, topicUniq, next, false);
}

// Only the prefix is parsed, so a complete message key works as input too.
StringRef RunnelKeyFormat::GetInfinityKeyFromSeqPrefix(StringRef seqPrefix) {
  StringRef topic;
  int feedId = 0;
  int topicUniq = 0;
  if (!DecodeSeqPrefix(seqPrefix, &topic, &feedId, &topicUniq, nullptr)) return {};
  return EncodeMsgKey(topic, feedId, topicUniq, kSeqInfinityValue, false);
}

// A pattern is stored in parentheses, which become part of the name: DecodeTopicMetaKey gives
// "(a.*)" back for the pattern "a.*".
StringRef RunnelKeyFormat::EncodeTopicMetaKey(StringRef topicName, bool isRegex) {
  const auto allocate = [this](size_t size) { return AllocateKey(size); };
  if (isRegex) {
    return BuildKey(allocate, {Byte(kRowKeyTypeString), Bytes(kTopicMetaPrefix), Byte('('),
                               Bytes(topicName), Byte(')')});
  }
  return BuildKey(allocate, {Byte(kRowKeyTypeString), Bytes(kTopicMetaPrefix), Bytes(topicName)});
}

StringRef RunnelKeyFormat::EncodeTopicLcKey(StringRef topicName, int topicUniq) {
  return BuildKey([this](size_t size) { return AllocateKey(size); },
                  {Byte(kRowKeyTypeString), Bytes(kLogCompactionPrefix), Bytes(kTopicPrefix),
                   Bytes(topicName), Byte(kTopicEnd), Uniq(topicUniq)});
}

// The group comes last, so the assignments of one topic instance lie next to each other.
StringRef RunnelKeyFormat::EncodeTopicAssignKey(StringRef topicName, int topicUniq,
                                                StringRef listenerGroupId) {
  return BuildKey(
      [this](size_t size) { return AllocateKey(size); },
      {Byte(kRowKeyTypeString), Bytes(kAssignPrefix), Bytes(kTopicPrefix), Bytes(topicName),
       Byte(kTopicEnd), Uniq(topicUniq), Bytes(kGroupPrefix), Bytes(listenerGroupId)});
}

// With the feed ahead of the group, the cursors of one topic instance sort by feed first. A feed
// out of range gives an empty key.
StringRef RunnelKeyFormat::EncodeListenerCommitOffsetKey(const StringRef& topicName, int topicUniq,
                                                         int feedID,
                                                         const StringRef& listenerGroupId) {
  return BuildKey([this](size_t size) { return AllocateKey(size); },
                  {Byte(kRowKeyTypeString), Bytes(kCursorPrefix), Bytes(kTopicPrefix),
                   Bytes(topicName), Byte(kTopicEnd), Uniq(topicUniq), Bytes(kFeedPrefix),
                   Feed(feedID), Bytes(kGroupPrefix), Bytes(listenerGroupId)});
}

StringRef RunnelKeyFormat::EncodeIdempotentProducerKey() {
  return BuildKey([this](size_t size) { return AllocateKey(size); },
                  {Byte(kRowKeyTypeString), Bytes(kProducerIdKey)});
}

// Each end prefix is the letter after its start prefix, so every key that begins with the start
// prefix sorts from startKey up to, but not including, endKey. Both are separate allocations.
void RunnelKeyFormat::EncodeBoundaries(StringRef startPrefix, StringRef endPrefix,
                                       StringRef* startKey, StringRef* endKey) {
  const auto allocate = [this](size_t size) { return AllocateKey(size); };
  *startKey = BuildKey(allocate, {Byte(kRowKeyTypeString), Bytes(startPrefix)});
  *endKey = BuildKey(allocate, {Byte(kRowKeyTypeString), Bytes(endPrefix)});
}

void RunnelKeyFormat::EncodeTopicMetaBoundaries(StringRef* startKey, StringRef* endKey) {
  EncodeBoundaries(kTopicMetaPrefix, kTopicMetaEnd, startKey, endKey);
}

void RunnelKeyFormat::EncodeTopicLcBoundaries(StringRef* startKey, StringRef* endKey) {
  EncodeBoundaries(kLogCompactionPrefix, kLogCompactionEnd, startKey, endKey);
}

void RunnelKeyFormat::EncodeTopicAssignBoundaries(StringRef* startKey, StringRef* endKey) {
  EncodeBoundaries(kAssignPrefix, kAssignEnd, startKey, endKey);
}

bool RunnelKeyFormat::DecodeTopicMetaKey(StringRef rowKey, StringRef* topicName) {
  KeyReader in(rowKey);
  if (!in.Expect(kRowKeyTypeString) || !in.Expect(kTopicMetaPrefix) || in.Left() == 0) {
    return false;
  }
  *topicName = in.Rest();
  return true;
}

// The instance number is handed back as text, namely everything after the colon, without a check
// that it is hex.
bool RunnelKeyFormat::DecodeTopicLcKey(StringRef rowKey, StringRef* topicName,
                                       StringRef* topicUniq) {
  // Comes to 13 bytes: the type byte, "L", "t", a one-character name, ':' and 8 digits.
  static constexpr size_t kShortest =
      kLogCompactionPrefix.size() + kTopicPrefix.size() + kTopicUniqWidth + 3;
  if (rowKey.size() < kShortest) return false;
  KeyReader in(rowKey);
  std::string_view name;
  if (!in.Expect(kRowKeyTypeString) || !in.Expect(kLogCompactionPrefix) ||
      !in.Expect(kTopicPrefix) || !in.Until(kTopicEnd, &name)) {
    return false;
  }
  *topicName = name;
  *topicUniq = in.Rest();
  return true;
}

// The name and instance number are taken from rowKey's bytes, but the group is a fresh copy from
// AllocateKey. It therefore has its own lifetime and, without an arena, must be released by the
// receiver.
bool RunnelKeyFormat::DecodeTopicAssignKey(const StringRef& rowKey, StringRef* topicName,
                                           StringRef* topicUniq, StringRef* lgid) {
  // Comes to 15 bytes, which leaves one character each for the name and the group beside the fixed
  // parts.
  static constexpr size_t kShortest =
      kTopicUniqWidth + 4 + kAssignPrefix.size() + kTopicPrefix.size() + kGroupPrefix.size();
  if (rowKey.size() < kShortest) return false;
  KeyReader in(rowKey);
  std::string_view name;
  std::string_view uniq;
  if (!in.Expect(kRowKeyTypeString) || !in.Expect(kAssignPrefix) || !in.Expect(kTopicPrefix) ||
      !in.Until(kTopicEnd, &name) || in.Left() == 0) {
    return false;
  }
  // The instance id is hex digits, so the first "G" after it is the separator.
  if (!in.Until(kGroupPrefix[0], &uniq)) return false;
  *topicName = name;
  *topicUniq = uniq;
  *lgid = BuildKey([this](size_t size) { return AllocateKey(size); }, {Bytes(in.Rest())});
  return true;
}

// Unlike the row keys, this text has no type byte, no zero padding and no closing NUL: "ab" with
// 26 gives the five bytes "ab:1a". The result always comes from new[], even when an arena is set.
StringRef RunnelKeyFormat::EncodeTopicKeyFromTopicNameAndUniq(StringRef topicName,
                                                              int32_t topicUniq) {
  char digits[kTopicUniqWidth + 1];
  const int n = snprintf(digits, sizeof digits, "%x", static_cast<uint32_t>(topicUniq));
  const size_t size = topicName.size() + 1 + n;
  char* key = new char[size];
  if (!topicName.empty()) memcpy(key, topicName.data(), topicName.size());
  key[topicName.size()] = kTopicEnd;
  memcpy(key + topicName.size() + 1, digits, n);
  return {key, size};
}

// The message key is copied in as raw bytes and may contain ':' itself, so what follows it has a
// fixed width and can be found from the end. Memory comes from the arena passed in, not from the
// object's own.
StringRef RunnelKeyFormat::EncodeIndexRowKey(int feed, const StringRef& topicName, int topicUniq,
                                             const StringRef& msgKey, int64_t offset,
                                             bool isTombstone, Arena* arena) {
  return BuildKey(
      [arena](size_t size) {
        return arena != nullptr ? arena->AllocateAligned(size) : new char[size];
      },
      {Byte(kRowKeyTypeString), Bytes(kFeedPrefix), Feed(feed), Bytes(kTopicPrefix),
       Bytes(topicName), Byte(kTopicEnd), Uniq(topicUniq), Bytes(msgKey), Byte(kTopicEnd),
       Hex(static_cast<uint64_t>(offset), kMsgOffsetWidth),
       Hex(isTombstone ? 1 : 0, kMsgTypeWidth)});
}

// The range runs from this instance number to the next one, which takes in every message key of
// the topic instance in this feed. Both keys come from new[], and both are empty if the feed is
// out of range.
void RunnelKeyFormat::EncodeIndexRowKeyBoundaries(int feed, const StringRef& topicName,
                                                  int topicUniq, StringRef* outStartKey,
                                                  StringRef* outEndKey) {
  const auto prefix = [&](int uniq) {
    return BuildKey(HeapKey, {Byte(kRowKeyTypeString), Bytes(kFeedPrefix), Feed(feed),
                              Bytes(kTopicPrefix), Bytes(topicName), Byte(kTopicEnd), Uniq(uniq)});
  };
  *outStartKey = prefix(topicUniq);
  *outEndKey = prefix(static_cast<int>(static_cast<uint32_t>(topicUniq) + 1));
}

// The result starts at the first byte of inKey, so it covers the skipped part as well as the name,
// colon and 8 digits. Those digits are counted but not checked as hex.
bool RunnelKeyFormat::DecodeKeyIndexPrefixNoAlloc(StringRef inKey, StringRef* topicNameAndUniq) {
  // The type byte, "p", the partition id and "t" are passed over unread.
  static constexpr size_t kSkipped = kFeedPrefix.size() + kFeedWidth + 2;
  if (inKey.size() <= kSkipped) return false;
  const std::string_view key = inKey.view();
  const size_t colon = key.find(kTopicEnd, kSkipped);
  if (colon == std::string_view::npos || colon == kSkipped) return false;
  const size_t size = colon + 1 + kTopicUniqWidth;
  if (key.size() < size) return false;
  if (topicNameAndUniq != nullptr) *topicNameAndUniq = StringRef(inKey.data(), size);
  return true;
}

// topicName serves only for its length and is not compared with the key, so the caller must
// already know that the row belongs to that topic. msgKeyOut must not be null and is set before
// the digits are checked, so use it only after a true result.
bool RunnelKeyFormat::DecodeIndexMsgKeyAndOffset(const StringRef& rowKey,
                                                 const StringRef& topicName, StringRef* msgKeyOut,
                                                 int64_t* msgOffsetOut, bool* isTombstoneOut) {
  static constexpr size_t kTail = 1 + kMsgOffsetWidth + kMsgTypeWidth;
  // The 6 bytes are the type byte, "p", three feed digits and "t". For topic "ab" the message key
  // starts at 17, and with the 18-byte tail a one-byte message key makes a row of 36 bytes.
  const size_t start = 6 + topicName.size() + 1 + kTopicUniqWidth;
  if (rowKey.size() < start + kTail) return false;
  const size_t end = rowKey.size() - kTail;
  *msgKeyOut = StringRef(rowKey.data() + start, end - start);
  int64_t offset = 0;
  int64_t type = 0;
  if (!DecodeHexString(StringRef(rowKey.data() + end + 1, kMsgOffsetWidth), kMsgOffsetWidth,
                       &offset) ||
      !DecodeHexString(StringRef(rowKey.data() + end + 1 + kMsgOffsetWidth, kMsgTypeWidth),
                       kMsgTypeWidth, &type)) {
    return false;
  }
  if (msgOffsetOut != nullptr) *msgOffsetOut = offset;
  if (isTombstoneOut != nullptr) *isTombstoneOut = type != 0;
  return true;
}

StringRef RunnelKeyFormat::EncodeEventMsgKey(const FidMsg& fid) {
  char text[3 * 11 + 3];  // three signed 32-bit numbers and two dots
  const int n = snprintf(text, sizeof text, "%d%c%d%c%d", static_cast<int32_t>(fid.cid()), dot_,
                         static_cast<int32_t>(fid.cinum()), dot_, static_cast<int32_t>(fid.uniq()));
  char* key = new char[n + 1];
  // Copies the NUL that snprintf wrote as well, though the returned size does not count it.
  memcpy(key, text, n + 1);
  return {key, static_cast<size_t>(n)};
}

// Never fails: a missing part, an empty text or a null key reads as 0. Each number ends at its
// first non-digit, so the parts need not be cut out first.
FidMsg RunnelKeyFormat::DecodeEventMsgKey(const char* key, uint32_t keySz) {
  const std::string_view text(key, key != nullptr ? keySz : 0);
  // A signed decimal from `at`, kept as its low 32 bits; no digits read as 0.
  const auto number = [&text](size_t at) {
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    uint64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      value = value * 10 + (text[at] - '0');
    }
    // Negation is done on the unsigned value, where wrapping is defined: -2 becomes fffffffe, the
    // same 32 bits the encoder printed as signed.
    return static_cast<uint32_t>(negative ? 0 - value : value);
  };
  FidMsg fid;
  fid.set_cid(number(0));
  const size_t first = text.find(dot_);
  const size_t second = first == std::string_view::npos ? first : text.find(dot_, first + 1);
  // npos + 1 wraps to 0, so without this test a text with no dot would read its first number again
  // as cinum.
  fid.set_cinum(first == std::string_view::npos ? 0 : number(first + 1));
  fid.set_uniq(second == std::string_view::npos ? 0 : number(second + 1));
  return fid;
}

StringRef RunnelKeyFormat::EncodeEventMsgValue(const LogCompactionEventMsgVal& msgVal) {
  // Has to run before the serialization below, which relies on the sizes this call caches, and the
  // message must not change in between. The output may contain NUL bytes, so readers need the
  // returned size.
  const size_t size = msgVal.ByteSizeLong();
  char* value = new char[size + 1];
  msgVal.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(value));
  value[size] = '\0';
  return {value, size};
}

}  // namespace vekt::fs
