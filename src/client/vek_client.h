// The client of one cluster: its core and one facet for each area.
#pragma once

#include <cstddef>

#include "client/connection_count.h"
#include "client/embedder_calls.h"
#include "cluster/call/async_events.h"
#include "cluster/client_core.h"
#include "cluster/client_options.h"
#include "cluster/identity/access_checks.h"
#include "cluster/posix/posix_client.h"
#include "dispatch/work_area/corra_timer.h"
#include "file/async/async_attributes.h"
#include "file/async/async_creates.h"
#include "file/async/async_file_reader.h"
#include "file/async/async_files.h"
#include "file/async/async_links.h"
#include "file/async/async_listing.h"
#include "file/async/async_paths.h"
#include "file/async/async_policies.h"
#include "file/async/async_renames.h"
#include "file/async/async_tree_removal.h"
#include "file/async/async_writes.h"
#include "file/data/data_path.h"
#include "file/namespace/namespace.h"
#include "file/path/attr_reader.h"
#include "file/path/file_caches.h"
#include "file/path/file_opener.h"
#include "file/path/path_resolver.h"
#include "file/policy/data_masks.h"
#include "file/policy/extended_attributes.h"
#include "file/policy/security_policies.h"
#include "file/volume/volumes.h"
#include "objectstore/object_store.h"
#include "table/tables.h"
#include "tier/tiering.h"
#include "vekt/export.h"

namespace vekt::fs {

// Any number of threads may use a client at once. Its operations are documented at the bases, which
// are built in this order and may use those before them.
class VEKT_EXPORT VekClient final  //
    : public ClientCore,
      public ConnectionCount,
      public EmbedderCalls,
      public AsyncEvents,
      public AccessChecks,
      public PosixClient,
      public FileCaches,
      public AttrReader,
      public PathResolver,
      public FileOpener,
      public AsyncAttributes,
      public Namespace,
      public DataPath,
      public SecurityPolicies,
      public ExtendedAttributes,
      public AsyncPolicies,
      public AsyncLinks,
      public AsyncPaths,
      public AsyncFiles,
      public AsyncFileReader,
      public AsyncCreates,
      public AsyncRenames,
      public AsyncListing,
      public AsyncTreeRemoval,
      public AsyncWrites,
      public DataMasks,
      public Volumes,
      public Tables,
      public Tiering,
      public ObjectStore,
      public CorraClient {
 public:
  // Starts the process up if need be and returns a ready client. On failure returns null, with the
  // errno in `*err` if that is given, and leaves nothing of the client behind.
  static VekClient* GetClient(const ClientOptions& options, int* err = nullptr);

  // Ends the client's threads and destroys it. Nobody else may be using it. Null does nothing.
  static void PutClient(VekClient* client);

  // What the object-store server's housekeeping asks of the client it embeds.
  void InitForVcdReads() override { Tiering::InitForVcdReads(); }
  void CheckMemoryThresholds() override { PosixClient::CheckMemoryThresholds(); }

 private:
  explicit VekClient(const ClientOptions& options);
  ~VekClient();

  int Init(const ClientOptions& options);

  size_t stepsDone_ = 0;
};

}  // namespace vekt::fs
