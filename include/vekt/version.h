/* Which build of the library this is. */
#ifndef VEKT_VERSION_H_
#define VEKT_VERSION_H_

#include "vekt/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Four version numbers, a time stamp and a release tag: "1.2.3.0.20240131235959.GA". */
VEKT_EXPORT extern const char vekt_build_version[];
VEKT_EXPORT const char* getVektBuildVersion(void);

/* "$Id: vekt-version: ", that version, a blank and the source revision. */
VEKT_EXPORT extern const char vekt_build_version_id[];
VEKT_EXPORT const char* getVektBuildVersionId(void);

#ifdef __cplusplus
}
#endif

#endif /* VEKT_VERSION_H_ */
