// The small ids by which trace records name their source file. Thread-safe.
//
// A file that traces gets the next free id when the library is loaded, so ids are stable for one
// build and there is no list to maintain.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vekt::fs {

namespace FileId {
// The ids that are the same in every build: the sources of the FUSE daemon and the NFS gateway,
// which log through this library.
enum Fixed : uint16_t {
  Unknown = 0,
  Fuse = 1007,
  FuseOps = 1008,
  FuseOpsAsync = 1009,
  FuseCommonLayer = 1010,
  FuseCommonLayerRw = 1011,
  FuseCommonLayerRename = 1012,
  FuseSpecial = 1013,
  FuseLowLevel = 1017,
  FuseMain = 1018,
  FuseMonitor = 1024,
  FuseIno = 1025,
  NfsExport = 1026,
  NfsHandle = 1027,
  UniqCache = 1028,
  DirentCache = 1029,
  Total = 1065,
};
}  // namespace FileId

// The printed name of a file id; null if no file has it.
const char* FileIdInfo(uint16_t fileId);

// Gives `name`, which must live as long as the process, the next free id, or FileId::Unknown when
// none is left.
uint16_t RegisterSourceFile(const char* name);

namespace trace_internal {

template <size_t N>
struct FileName {
  constexpr FileName(const char (&name)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = name[i];
  }
  char text[N] = {};
};

// One variable per distinct name, shared by every translation unit that includes the file.
template <FileName kName>
inline const uint16_t kFileId = RegisterSourceFile(kName.text);

}  // namespace trace_internal
}  // namespace vekt::fs

#define VEKT_FILE_ID (::vekt::fs::trace_internal::kFileId<__FILE__>)
