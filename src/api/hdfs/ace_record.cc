// Between the caller's record of expressions and the message that a file stores.
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "api/hdfs/entry.h"
#include "proto/common.pb.h"
#include "security/ace/ace_utils.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

// Bytes from the end of one text to the start of the next in the caller's buffer. It can be
// changed at run time, so fillGetAces raises values below 1 to 1.
int PADDING_BUF_LEN = 5;

namespace {

// Seven pointers of 8 bytes. A pointer added to the record must also join kMembers, or neither
// conversion would see it.
static_assert(sizeof(hdfsFileAces) == 56);

constexpr Entry kEntry = {Module::LibHdfsApi, Convention::kErrorNumber};

// In the order of the record, which is also that of the texts in the caller's buffer.
constexpr struct {
  char* hdfsFileAces::*text;
  FSAccessType type;
} kMembers[] = {
    {&hdfsFileAces::readAce, AceRead},
    {&hdfsFileAces::writeAce, AceWrite},
    {&hdfsFileAces::executeAce, AceExecute},
    {&hdfsFileAces::addChildAce, AceAddChild},
    {&hdfsFileAces::deleteChildAce, AceDeleteChild},
    {&hdfsFileAces::lookupAce, AceLookupDir},
    {&hdfsFileAces::readDirAce, AceReadDir},
};

}  // namespace

void updateMaxLen(const char* aceStr, int* maxLen) {
  if (aceStr != nullptr) *maxLen = std::max(*maxLen, Saturated(strlen(aceStr)));
}

// The result is 0 when each text is null or empty, which fillSetAces refuses.
int maxLenSetAces(hdfsFileAces* faces) {
  int maxLen = 0;
  for (const auto& member : kMembers) updateMaxLen(faces->*member.text, &maxLen);
  return maxLen;
}

// Converts each text given to postfix and adds the results to what facesIn already holds. Null
// members are left out.
int fillSetAces(FileACEs* facesIn, hdfsFileAces* faces) {
  return kEntry.Run([&] {
    if (maxLenSetAces(faces) == 0) return AlsoInErrno(EINVAL);
    FileACEs converted;
    for (const auto& [text, type] : kMembers) {
      if (faces->*text == nullptr) continue;
      FileACE* const ace = converted.add_aces();
      ace->set_accesstype(type);
      if (const int err = AceUtils::ToPostFix(faces->*text, ace->mutable_boolexp())) {
        return AlsoInErrno(err);
      }
    }
    // Merging comes last, so a text that fails to convert leaves facesIn as it was.
    facesIn->MergeFrom(converted);
    return 0;
  });
}

// Converts and measures everything before it writes, so on an error neither the buffer nor the
// record has changed. The pointers set in hfaces point into aceBuf and are good only as long as it
// is.
int fillGetAces(FileACEs& faces, char* aceBuf, int bufLen, hdfsFileAces* hfaces) {
  return kEntry.Run([&] {
    if (faces.aces().empty()) {
      VEKT_TRACE(LibHdfsApi, Debug, "No aces available");
      return 0;
    }
    const size_t padding = std::max(PADDING_BUF_LEN, 1);
    std::array<std::optional<std::string>, FSAccessType_ARRAYSIZE> byType;
    size_t required = 0;
    for (const FileACE& ace : faces.aces()) {
      if (!ace.has_accesstype()) continue;  // Also one of a type that this version does not know.
      // When a type occurs twice the later expression replaces the earlier one, though both count
      // towards the room required.
      std::string& infix = byType[ace.accesstype()].emplace();
      if (const int err = AceUtils::ToInfix(ace.boolexp(), &infix)) {
        VEKT_TRACE(LibHdfsApi, Err, "Converting postfix: %s to infix failed", ace.boolexp());
        return AlsoInErrno(err);
      }
      // The padding is counted twice here but added once when copying. With a padding of 5, two
      // texts of 3 characters require 26 bytes and start at offsets 0 and 8.
      required += infix.size() + 2 * padding;
    }
    if (std::cmp_less(bufLen, required)) {
      VEKT_TRACE(LibHdfsApi, Err, "Insufficient ace buffer");
      return AlsoInErrno(ERANGE);
    }
    for (const auto& [text, type] : kMembers) {
      const std::optional<std::string>& infix = byType[type];
      if (!infix) continue;
      hfaces->*text = static_cast<char*>(memcpy(aceBuf, infix->c_str(), infix->size() + 1));
      // The padding of at least 1 carries the position past the terminator just copied.
      aceBuf += infix->size() + padding;
    }
    return 0;
  });
}
