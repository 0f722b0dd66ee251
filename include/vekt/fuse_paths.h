/* What a daemon that works with paths calls: open files and their reads and writes, and the names
 * of the cluster. Link with -lvektclient.
 *
 * The handle is one that fuseConnectCluster gave (vekt/fuse.h). Paths may carry a file-system URI
 * prefix. Argument errors are EINVAL; a handle without a client gives -1 (or NULL) and leaves
 * errno as it was. Results do not share one convention; each declaration says its own. Where it
 * says "-1", errno holds the reason.
 */
#ifndef VEKT_FUSE_PATHS_H_
#define VEKT_FUSE_PATHS_H_

#include <stdbool.h>
#include <stdint.h>

#include "vekt/export.h"
#include "vekt/hdfs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Read-ahead ------------------------------------------------------------------------------ */

/* A stream reads ahead only while it holds one of the process's read-ahead sessions, of which
 * fuseInit's ra_sessions may be out at once. A stream takes one at its open, when it is read-write
 * or a readable file of more than 8 MiB, and gives it back at its close. */

/* Takes a session: false when all are out. */
VEKT_EXPORT bool canReadAhead(void);
/* Gives back one session that canReadAhead gave. */
VEKT_EXPORT void closeRASession(void);
/* Reads the whole pieces of `rasize` bytes from `start` to `end` (included) into the stream's page
 * cache in the background, if the stream reads ahead. EINVAL for a null argument. */
VEKT_EXPORT void fuseReadAhead(hdfsFS fs, hdfsFile file, uint64_t start, uint64_t end,
                               uint32_t rasize);

#ifdef __cplusplus
}
#endif

#endif /* VEKT_FUSE_PATHS_H_ */
