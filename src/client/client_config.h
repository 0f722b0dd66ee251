// How the process's start-up parameters are set: by callers, then from core-site.xml, then from
// dbclient.conf. Thread-safe. Most values count only if they are set before the first connect.
#pragma once

#include <cstddef>
#include <functional>

#include "cluster/settings/init_params.h"
#include "vekt/export.h"

struct JNIEnv_;

namespace vekt::fs {

// A copy of ProcessInitParams(), and a change to it, that no other thread can disturb.
VEKT_EXPORT VekClientInitParams CurrentInitParams();
VEKT_EXPORT void EditInitParams(const std::function<void(VekClientInitParams&)>& edit);

// Reads core-site.xml (see GetCoreSiteXmlPath) into `params`, ProcessSiteSettings() and the working
// directory, and settles the number of writer threads. Returns 0; or -1 with errno, for no file to
// read (ENOENT) or an unusable working directory.
VEKT_EXPORT int parseOptions(VekClientInitParams* params, const char* coreSitePath);

// Reads the table client's dbclient.conf. -1 if it cannot be opened.
VEKT_EXPORT int getDbClientConf();

// From the Java streams and table clients. A zero or a null leaves that setting alone.
VEKT_EXPORT void SetDBClientOptions(JNIEnv_* env, int numThreads, int dbPutBufferMaxMemMb,
                                    int rpcTimeoutSec, const bool* doHardMount,
                                    const bool* skipCoreSiteXml);
bool SkipCoreSiteXml();

// The Java environment that start-up and new clients are given.
VEKT_EXPORT void setJNIEnv(JNIEnv_* env);
JNIEnv_* ConfiguredJniEnv();

// Outranks every other source of the count. Returns the count set or settled before, else 0; or -1
// with errno EINVAL for less than one thread.
VEKT_EXPORT int setWriterThreads(int threads);

VEKT_EXPORT int getTableOpenThresholdSec();
VEKT_EXPORT bool IsScanBackGroundFetchEnabled();
VEKT_EXPORT size_t GetScanPrefetchBytes();
VEKT_EXPORT bool getAsyncSubscriptionCallbackEnabled();

}  // namespace vekt::fs
