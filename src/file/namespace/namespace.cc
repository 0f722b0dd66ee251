/*
 * Joins the namespace facets over one shared core, cache set and path resolver.
 */
#include "file/namespace/namespace.h"

#include "file/path/file_caches.h"

namespace vekt::fs {

Namespace::Namespace(ClientCore& core, AccessChecks& access, FileCaches& caches, AttrReader& attrs,
                     PathResolver& paths)
    : Attributes(core, access, caches, attrs),
      Entries(core, caches, attrs, paths),
      HiddenFiles(core, caches, paths, *this),
      Listing(core, caches, attrs, paths),
      MakeDirs(core, caches, paths, *this),
      TreeRemoval(core, caches, paths, *this, *this) {
  // Done in the body, when every base is built, so a callback cannot reach a half-made facet.
  caches.GetInodeTable().SetUnlinker(this);
  paths.SetLinkAtimeUpdater(this);
}

}  // namespace vekt::fs
