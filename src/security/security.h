#pragma once

#include "security/cluster_options.h"
#include "security/key_file_codec.h"
#include "security/key_material.h"
#include "security/key_store.h"
#include "security/payload_cipher.h"
#include "security/process_identity.h"
#include "security/ticket/blacklist.h"
#include "security/ticket/ticket_and_key_store.h"
#include "security/ticket/ticket_issuer.h"
#include "security/ticket/ticket_validator.h"
#include "vekt/export.h"

namespace vekt::fs {

// Everything security knows, for one dispatch instance: what is loaded into one object is not seen
// by the others. The operations are documented at the base classes. Thread-safe; never destroyed.
class VEKT_EXPORT Security : public PayloadCipher,
                             public KeyFileCodec,
                             public KeyMaterial,
                             public ProcessIdentity,
                             public VektClusterOptions,
                             public KeyStore,
                             public TicketAndKeyStore,
                             public Blacklist,
                             public TicketValidator,
                             public TicketIssuer {
 public:
  // The object of the calling thread's dispatch instance; that of instance 0 for a thread that
  // serves no queue. Takes no lock once the object exists.
  static Security* GetSecurityInstance();

 private:
  Security();
  ~Security() = default;
};

// For the reader of the cluster list, on the calling thread's object. The first applies one
// name=value token and returns 0 or EINVAL.
[[nodiscard]] VEKT_EXPORT int ParseClusterOptions(const char* clusterName, const char* opt);
VEKT_EXPORT void SetClusterConfParsingDone();

// Routes the options of the cluster list to those two. Call it at start-up, before reading the
// list.
VEKT_EXPORT void InstallClusterOptionSink();

}  // namespace vekt::fs
