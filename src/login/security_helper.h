// What a process that acts for a cluster needs of the cluster's own keys and tickets: the server
// ticket file, the utilities ticket derived from it, and the server key and tickets that ZIVU
// hands out. Everything lands in the calling thread's Security object.
#pragma once

#include "security/security_fwd.h"
#include "vekt/export.h"

namespace vekt::fs {

class RpcBinding;
struct ServerKeyReqToZIVUWA;

// Static methods only; any thread may call them, unless said otherwise. Text arguments are never
// null. Every int result is 0 or an errno, unless said otherwise.
class VEKT_EXPORT SecurityHelper {
 public:
  SecurityHelper() = delete;

  // The server ticket file. The location is $VEKT_HOME/conf/vektserverticket, cut to fit
  // `nameBufLen` with its NUL; always 0.
  static int GetServerTicketFileLocation(char* nameBuf, int nameBufLen);
  // Loads the file, which then becomes the ticket file that look-ups watch.
  [[nodiscard]] static int LoadVektServerTicketEntries();
  // Loads it as tickets of clusters that are new to the process; the watched file stays.
  [[nodiscard]] static int AddNewVektServerTicketEntries();
  [[nodiscard]] static int SetTicketAndKeyWithEncodedString(const char* clusterName,
                                                            const char* encodedLine);

  // The utilities ticket: loads the given file, then makes a ticket of key type FsrvUtilKey for the
  // default cluster of the cluster list, for the user of that cluster's `keyType` entry, and seals
  // it with that entry's key, which becomes the FsrvUtilKey key. 0 or -1; what was installed
  // before a failure stays.
  static int PopulateFsrvUtilsTicketForKey(const char* serverTicketFileLocation,
                                           ServerKeyType keyType);
  static int PopulateFsrvUtilsTicket(const char* serverTicketFileLocation);
  static int PopulateFsrvUtilsTicket();

  // 0 when a ticket, or a key, of the type is held; else why not (ENOENT, EINVAL).
  [[nodiscard]] static int CheckTicketPresence(const char* clusterName, ServerKeyType keyType);
  [[nodiscard]] static int CheckKeyPresence(ServerKeyType keyType);

  // Fetching from ZIVU, over the bindings in their order, as the credentials of the cluster's
  // ZivuKey entry in the server ticket file. Nothing is asked when the cluster is not secure or
  // what is wanted is held already. See server_key_fetch.h for the work area and the rules.

  // The server key, and a server ticket sealed with it. Blocks; not on an RPC thread (EDEADLK).
  [[nodiscard]] static int PopulateVektServerKeyAwait(RpcBinding** bindings, int numOfBindings,
                                                      const char* clusterName);
  // The same without waiting: `callback(arg, err)` runs once, on the caller's dispatch queue. With
  // `checkKeyPresence` the key store, not the ticket store, tells whether the key is held.
  static void PopulateVektServerKey(RpcBinding** bindings, int numOfBindings,
                                    const char* clusterName, bool checkKeyPresence,
                                    void (*callback)(void*, int), void* arg,
                                    ServerKeyReqToZIVUWA* wa);
  // A ticket of `keyType` for `targetClusterName`, asked of the ZIVUs of `curClusterName`.
  static void PopulateVektServerTicket(RpcBinding** bindings, int numOfBindings,
                                       const char* curClusterName, const char* targetClusterName,
                                       ServerKeyType keyType, void (*callback)(void*, int),
                                       void* arg, ServerKeyReqToZIVUWA* wa);
};

}  // namespace vekt::fs
