// What the namespace facets of the asynchronous client stand on.
#pragma once

namespace vekt::fs {

class AsyncAttributes;
class ClientCore;
class FileCaches;

// The client's core, its caches and its asynchronous attributes, which these facets share.
class AsyncFacet {
 public:
  AsyncFacet(ClientCore& core, FileCaches& caches, AsyncAttributes& attrs)
      : core_(core), caches_(caches), attrs_(attrs) {}

 protected:
  ~AsyncFacet() = default;

  ClientCore& core_;
  FileCaches& caches_;
  AsyncAttributes& attrs_;
};

}  // namespace vekt::fs
