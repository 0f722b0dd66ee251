/*
 * Maps file ids to names from two places: a table of fixed ids and an array that registration
 * fills. Registration skips each id in the table, so a lookup can try the array first and fall
 * back to the table.
 */
#include "trace/source_files.h"

#include <atomic>

namespace vekt::fs {
namespace {

constexpr struct {
  uint16_t id;
  const char* name;
} kFixedFiles[] = {
    {FileId::Unknown, "unknown"},
    {FileId::Fuse, "fs/client/fuse/cc/fuse"},
    {FileId::FuseOps, "fs/client/fuse/cc/fuse_ops_ll"},
    {FileId::FuseOpsAsync, "fs/client/fuse/cc/async/fuse_ops_ll"},
    {FileId::FuseCommonLayer, "fs/client/fuse/cc/async/common_layer"},
    {FileId::FuseCommonLayerRw, "fs/client/fuse/cc/async/common_layer_rw"},
    {FileId::FuseCommonLayerRename, "fs/client/fuse/cc/async/common_layer_rename"},
    {FileId::FuseSpecial, "fs/client/fuse/cc/async/fuse_special_ll"},
    {FileId::FuseLowLevel, "fs/client/fuse/cc/fuse_ll"},
    {FileId::FuseMain, "fs/client/fuse/cc/fuse_main"},
    {FileId::FuseMonitor, "fs/client/fuse/cc/fusemonitor"},
    {FileId::FuseIno, "fs/client/fuse/cc/fuseino"},
    {FileId::NfsExport, "fs/client/nfs/cc/export"},
    {FileId::NfsHandle, "fs/client/nfs/cc/handle"},
    {FileId::UniqCache, "fs/client/fuse/cc/uniqcache"},
    {FileId::DirentCache, "fs/client/fuse/cc/direntcache"},
    {FileId::Total, "Total"},
};

// Files register from static initialisers, so this state must need none of its own.
constinit std::atomic<const char*> g_registered[FileId::Total] = {};
constinit std::atomic<uint32_t> g_nextId = 0;

const char* FixedName(uint32_t id) {
  for (const auto& file : kFixedFiles) {
    if (file.id == id) return file.name;
  }
  return nullptr;
}

}  // namespace

const char* FileIdInfo(uint16_t fileId) {
  // Total lies past the end of the array but has a name in the table, so the bound applies to the
  // array alone.
  const char* name = fileId < FileId::Total ? g_registered[fileId].load() : nullptr;
  return name != nullptr ? name : FixedName(fileId);
}

uint16_t RegisterSourceFile(const char* name) {
  // The atomic increment gives each caller its own number. The first call draws 0, which is fixed,
  // and gets 1; after 1006 comes 1014, since 1007 to 1013 are fixed.
  uint32_t id = g_nextId++;
  while (FixedName(id) != nullptr) id = g_nextId++;
  if (id >= FileId::Total) return FileId::Unknown;
  g_registered[id] = name;
  return static_cast<uint16_t>(id);
}

}  // namespace vekt::fs
