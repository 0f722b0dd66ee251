#include "objectstore/object_store.h"

#include <cerrno>
#include <string_view>

#include "cluster/client_core.h"
#include "file/inode/file_attr.h"
#include "file/path/attr_reader.h"
#include "file/path/path_resolver.h"
#include "table/tables.h"

namespace vekt::fs {

ParentLookup ObjectStore::ParentOf(PathResolver& paths, AttrReader& attrs) {
  return [&paths, &attrs](const char* path, Fid* parent, VekClntFileAttr* attr) {
    const std::string_view whole = path;
    const size_t slash = whole.rfind('/');
    if (slash == whole.npos) return EINVAL;
    const std::string_view directory = slash == 0 ? std::string_view("/") : whole.substr(0, slash);
    if (const int err = paths.LookupFid(directory, parent, {.fattr = attr})) return err;
    return attr->valid ? 0 : attrs.GetAttr(*parent, attr);
  };
}

ObjectStore::ObjectStore(const Services& s)
    : ObjectStoreTables(s.tables.tableAdmin(), s.paths, s.core, ParentOf(s.paths, s.attrs)),
      VolumeCommands(s.core, s.commands),
      AccountTables(*this, *this, s.dirs),
      BucketAdmin({s, *this, *this, *this}),
      AccountAdmin(s.core, *this, *this, s.dirs) {}

}  // namespace vekt::fs
