// The whole area, as one base of VekClient.
#pragma once

#include "file/inode/inode_tab.h"
#include "file/namespace/attributes.h"
#include "file/namespace/entries.h"
#include "file/namespace/hidden_files.h"
#include "file/namespace/listing.h"
#include "file/namespace/make_dirs.h"
#include "file/namespace/tree_removal.h"
#include "file/path/path_resolver.h"
#include "vekt/export.h"

namespace vekt::fs {

// Also serves the two requests that the inode table and the path resolver cannot send themselves.
class VEKT_EXPORT Namespace : public Attributes,
                              public Entries,
                              public HiddenFiles,
                              public Listing,
                              public MakeDirs,
                              public TreeRemoval,
                              private DeferredUnlinker,
                              private LinkAtimeUpdater {
 protected:
  Namespace(ClientCore& core, AccessChecks& access, FileCaches& caches, AttrReader& attrs,
            PathResolver& paths);
  ~Namespace() = default;

 private:
  int UnlinkDeferred(const Fid& parent, std::string_view name) override {
    return Unlink(parent, name);
  }
  int UpdateLinkAtime(const Fid& link) override { return DoUpdateAtime(link); }
};

}  // namespace vekt::fs
