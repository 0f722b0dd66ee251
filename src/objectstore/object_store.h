// The object-store area, as one base of VekClient: the administration of buckets and accounts,
// their tables and their volumes.
#pragma once

#include "objectstore/account/account_admin.h"
#include "objectstore/account/account_tables.h"
#include "objectstore/bucket/bucket_admin.h"
#include "objectstore/bucket/bucket_tables.h"
#include "objectstore/volume/volume_commands.h"
#include "vekt/export.h"

namespace vekt::fs {

class HostCommands;
class Tables;

// Thread-safe, as its bases are. Keeps no state of its own.
class VEKT_EXPORT ObjectStore : public ObjectStoreTables,
                                public VolumeCommands,
                                public AccountTables,
                                public BucketAdmin,
                                public AccountAdmin {
 public:
  // The services that the area is built on.
  struct Services : ObjectStoreFileServices {
    HostCommands& commands;
    Tables& tables;
  };

  // The directory of `path`, which must have a '/', found as a table's parent is: its fid and
  // attributes.
  static ParentLookup ParentOf(PathResolver& paths, AttrReader& attrs);

 protected:
  explicit ObjectStore(const Services& services);
  ~ObjectStore() = default;
};

}  // namespace vekt::fs
