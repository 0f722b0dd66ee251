#include "cluster/settings/site_settings.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "base/files.h"
#include "base/no_destructor.h"
#include "base/strings.h"
#include "cluster/settings/settings.h"
#include "cluster/settings/table_mapping_rules.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

using Params = VekClientInitParams;
using Property = const SiteProperty&;

constexpr int64_t kIntMin = std::numeric_limits<int>::min();
constexpr int64_t kIntMax = std::numeric_limits<int>::max();
constexpr int64_t kMaxFuseChunkSize = 256 << 20;
constexpr std::string_view kMemoryLimitKey = "fs.vekt.high.memory.threshold.percent.to.die";

const char* ChildText(const tinyxml2::XMLElement& parent, const char* name) {
  const tinyxml2::XMLElement* child = parent.FirstChildElement(name);
  return child != nullptr ? child->GetText() : nullptr;
}

// One row of a key table. `apply` only sees properties that have a value.
template <typename Record>
struct Key {
  std::string_view name;
  void (*apply)(Property, Record&);
};

// The rows' building blocks. Each takes the field as a pointer to member.

// The word that spells kValue sets the field; any other text leaves it.
template <auto kField, bool kValue>
constexpr auto kFlag = [](Property p, auto& record) {
  if (p.ValueIs(kValue ? "true" : "false")) record.*kField = kValue;
};

template <auto kField>
constexpr auto kBool = [](Property p, auto& record) { record.*kField = p.ValueIs("true"); };

template <auto kField>
constexpr auto kText = [](Property p, auto& record) { record.*kField = *p.value; };

// A number outside the bounds leaves the field.
template <auto kField, int64_t kMin = kIntMin, int64_t kMax = kIntMax>
constexpr auto kNumber = [](Property p, auto& record) {
  using Field = std::remove_reference_t<decltype(record.*kField)>;
  if (const int64_t n = p.Number(); n >= kMin && n <= kMax) record.*kField = static_cast<Field>(n);
};

// `kOverrides` is false for an older spelling of a key, which yields to any earlier value.
template <bool kOverrides>
void SetChunkSize(Property p, SiteSettings& s) {
  if (p.Number() <= 0 || (s.chunkSizePresentInConf && !kOverrides)) return;
  s.chunkSize = p.Number();
  s.chunkSizePresentInConf = true;
}

// The umask is written in base 10.
template <bool kOverrides>
void SetUmask(Property p, SiteSettings& s) {
  const int mask = static_cast<int>(p.Number());
  if (mask <= 0 || (s.umaskPresentInConf && !kOverrides)) return;
  s.globalUmask = mask;
  s.umaskPresentInConf = true;
}

void SetTableMappings(Property p, SiteSettings& s) {
  s.tableMappingRules = nullptr;
  if (!s.useVektTableMappingRules) return;
  s.tableMappingRules = std::make_shared<VektTableMappingRules>(*p.value);
  s.tableMappingRules->dumpAllRules();
}

constexpr Key<SiteSettings> kSiteKeys[] = {
    {"fs.vekt.disable.namecache", kFlag<&SiteSettings::disableNameCache, true>},
    {"fs.vekt.bailout.on.library.mismatch", kFlag<&SiteSettings::bailOutOnLibMismatch, false>},
    {"fs.vekt.block.size", SetChunkSize<true>},
    {"dfs.block.size", SetChunkSize<false>},
    {"fs.vekt.fuseshard.chunksize", kNumber<&SiteSettings::fuseChunkSize, 1, kMaxFuseChunkSize>},
    {"dfs.umaskmode", SetUmask<true>},
    {"dfs.umask", SetUmask<false>},
    {"fs.vekt.working.dir", kText<&SiteSettings::workingDir>},
    {"fs.vekt.stale.client.cleanup.interval", kNumber<&SiteSettings::staleClientCleanInt, 1>},
    {"hbase.available", kBool<&SiteSettings::hbaseAvailable>},
    {"hbase.mappingrule.impl",
     [](Property p, SiteSettings& s) {
       s.useVektTableMappingRules = p.ValueIs("com.vekt.fs.VektTableMappingRules");
     }},
    {"hbase.table.namespace.mappings", SetTableMappings},
};

void SetIdleFlushTimeout(Property p, Params& params) {
  if (p.Number() == 0) params.idleFlusherEnabled = false;
  kNumber<&Params::idleFlusherTimeout, 1>(p, params);
}

void SetPoolBatchSize(Property p, Params& params) {
  constexpr int kLimit = 1024;
  if (p.Number() > kLimit) fprintf(stderr, "Capping the thread pool batch size to %d\n", kLimit);
  params.maxThreadPoolBatchSize = static_cast<int>(std::min<int64_t>(p.Number(), kLimit));
}

void SetSlabBufs(Property p, Params& params) {
  constexpr int kLimit = 65535;
  if (p.Number() > kLimit) {
    fprintf(stderr, "Capping max slots async client slabs for rw to %d\n", kLimit);
    params.maxRWClientSlabBufs = kLimit;
  }
  kNumber<&Params::maxRWClientSlabBufs, 1, kLimit>(p, params);
  g_settings.maxRWClientSlabBufs = params.maxRWClientSlabBufs;
}

void SetDirectTieredRead(Property p, Params& params) {
  kFlag<&Params::corraDirectTieredDataRead, false>(p, params);
  fprintf(stderr, "Client direct tiered data read is %s\n",
          params.corraDirectTieredDataRead ? "enabled" : "disabled");
  g_settings.corraConfTierDirectRead = params.corraDirectTieredDataRead;
}

constexpr Key<Params> kParamKeys[] = {
    {"fs.vekt.aggregate.writes", kFlag<&Params::aggregateWrites, false>},
    {"fs.vekt.io.remoteonly", kFlag<&Params::disableLocalIO, true>},
    {"fs.vekt.readbuffering", kFlag<&Params::readBuffering, false>},
    {"fs.vekt.write.flush.inline", kBool<&Params::flushInline>},
    {"fs.vekt.disable.dirent.cache", kBool<&Params::disableDirentCache>},
    {"fs.vekt.server.resolve.user", kFlag<&Params::resolveUserAtServer, true>},
    {"fs.vekt.flush.unaligned", kFlag<&Params::flushUnaligned, true>},
    {"fs.vekt.bind.retries", kFlag<&Params::bindRetries, true>},
    {"fs.vekt.bailout.on.library.mismatch", kFlag<&Params::bailOutOnLibMismatch, false>},
    {"shuffle.zivu.bindings", kFlag<&Params::shuffleZivuBindings, false>},
    {"fs.vekt.disable.rdma.transport", kFlag<&Params::disableRdmaTransport, false>},
    {"streams.async.subscription.callback.enabled",
     kFlag<&Params::asyncSubscriptionCallbackEnabled, true>},
    {"db.vekt.scan.disable.background.fetch", kFlag<&Params::scanDisableBackgroundFetch, true>},
    {"fs.vekt.corra.direct.tiered.data.read", SetDirectTieredRead},
    {"fs.vekt.hardmount",
     [](Property p, Params& params) {
       if (!params.hardMountOverridden) kFlag<&Params::hardMount, false>(p, params);
     }},

    {"fs.vekt.threads", kNumber<&Params::numWriters>},
    {"fs.vekt.shmpool.size", kNumber<&Params::memPoolSize, 1>},
    {"fs.vekt.connect.timeout", kNumber<&Params::connectTimeout, 1>},
    {"fs.vekt.rpc.server.select.func", kNumber<&Params::rpcServerSelectFuncType, 0, 2>},
    {"fs.vekt.uid.cache.timeout.seconds", kNumber<&Params::uidCacheTimeoutSeconds, 0>},
    {"fs.vekt.fuseshard.chunksize", kNumber<&Params::fuseChunkSize, 1, kMaxFuseChunkSize>},
    {"fs.vekt.slowops.threshold", kNumber<&Params::slowOpsThreshold, 1>},
    {"fs.vekt.pool.threads", kNumber<&Params::numThreadPoolThreads>},
    {"fs.vekt.highpri.pool.threads", kNumber<&Params::highPriThreadPoolThreads>},
    {"fs.vekt.db.async.work.threads", kNumber<&Params::dbAsyncWorkThreads>},
    {"fs.vekt.pool.queue.max_size", kNumber<&Params::maxThreadPoolQueueSize>},
    {"db.vekt.putbuffer.threshold.mb", kNumber<&Params::dbPutThresholdMB>},
    {"db.vekt.putbuffer.threshold.sec", kNumber<&Params::dbPutThresholdSec>},
    {"db.vekt.tableschema.ttl.millis", kNumber<&Params::dbTableSchemaTTLMillis>},
    {"db.vekt.tabletmap.ttl.millis", kNumber<&Params::dbTabletMapTTLMillis>},
    {"db.vekt.tablecache.max_lrusize.mb", kNumber<&Params::dbTableCacheMaxLruSizeMB>},
    {"db.vekt.tablecache.max_size.mb", kNumber<&Params::dbTableCacheMaxSizeMB>},
    {"db.vekt.table.threshold.sec", kNumber<&Params::tableOpenThresholdSec>},
    {"db.vekt.scan.prefetch.bytes", kNumber<&Params::scanPrefetchBytes, 1>},
    {"hadoop.spoofed.user.uid", kNumber<&Params::spoofedUid, kIntMin, UINT32_MAX>},
    {"hadoop.spoofed.user.gid", kNumber<&Params::spoofedGid, kIntMin, UINT32_MAX>},
    {"fs.vekt.rathreads", kNumber<&Params::maxRAThreads, 1>},
    {"fs.vekt.ticket.refresh.interval", kNumber<&Params::ticketRefreshInterval, 1>},
    {"fs.vekt.binding.inactive.threshold", kNumber<&Params::bindingInactiveThreshold, 1>},
    {kMemoryLimitKey, kNumber<&Params::highMemoryThresholdPercentageToDie, 1, 69>},
    {"fs.vekt.write.idleflush.timeout", SetIdleFlushTimeout},
    {"fs.vekt.pool.batch.size", SetPoolBatchSize},
    {"fs.vekt.async.rw.slab.max.bufs", SetSlabBufs},
    {"fs.vekt.rpc.timeout",
     [](Property p, Params& params) {
       if (!params.rpcTimeoutOverridden) kNumber<&Params::rpcTimeoutSec, 30>(p, params);
     }},
    {"streams.rpc.timeout.ms",
     [](Property p, Params& params) {
       const int64_t seconds = std::min(p.Number() / 1000, kIntMax);
       if (seconds >= 30) params.rpcTimeoutSec = static_cast<int>(seconds);
     }},
    {"fs.vekt.java.ra.threads.per.stream",
     [](Property p, Params& params) {
       const int64_t threads = std::min<int64_t>(p.Number(), 8);
       if (threads >= 1) params.javaRAThreadsPerStream = static_cast<int>(threads);
     }},

    {"fs.vekt.trace", kText<&Params::allTrace>},
    {"hadoop.spoofed.user.username", kText<&Params::spoofedUser>},
    {"hadoop.spoofed.user.groupname", kText<&Params::spoofedGroup>},
    {"fs.vekt.sso.tokenpath", kText<&Params::ssoTokenPath>},
};

template <typename Record, size_t N>
void ApplyKey(const Key<Record> (&keys)[N], Property property, Record& record) {
  if (!property.value) return;
  for (const Key<Record>& key : keys) {
    if (property.Is(key.name)) return key.apply(property, record);
  }
}

}  // namespace

bool SiteProperty::Is(std::string_view name) const { return EqualsIgnoreCase(key, name); }

bool SiteProperty::ValueIs(std::string_view word) const {
  return value && EqualsIgnoreCase(*value, word);
}

int64_t SiteProperty::Number() const { return value ? strtoll(value->c_str(), nullptr, 10) : 0; }

int ReadSiteProperties(const std::string& path, std::vector<SiteProperty>* properties) {
  properties->clear();
  // Such files are often indented inside their elements.
  tinyxml2::XMLDocument document(/*processEntities=*/true, tinyxml2::COLLAPSE_WHITESPACE);
  FILE* stream = nullptr;
  if (const int err = OpenRegularStream(path.c_str(), &stream)) {
    if (err != EINVAL && err != EISDIR) return 0;  // No file, or none this user may read.
    fprintf(stderr, "%s cannot be read, so none of its settings apply: it is not a regular file\n",
            path.c_str());
    return err;
  }
  const tinyxml2::XMLError loaded = document.LoadFile(stream);
  fclose(stream);
  if (loaded == tinyxml2::XML_ERROR_EMPTY_DOCUMENT) return 0;
  if (loaded != tinyxml2::XML_SUCCESS) {
    // Said on stderr too: the trace keeps its records unless asked to print them, and a user whose
    // settings do not apply must hear of it.
    const std::string fault = StringPrintf(
        "%s cannot be read, so none of its settings apply: line %d: %s. Correct the "
        "file and connect again",
        path.c_str(), document.ErrorLineNum(), document.ErrorStr());
    VEKT_TRACE(LibHdfsFCClusterconf, Err, "%s cannot be read: line %d: %s", path,
               document.ErrorLineNum(), document.ErrorName());
    fprintf(stderr, "%s\n", fault.c_str());
    return loaded == tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED ||
                   loaded == tinyxml2::XML_ERROR_FILE_READ_ERROR
               ? EIO
               : EINVAL;
  }
  const tinyxml2::XMLElement* root = document.RootElement();
  if (root == nullptr) return 0;

  for (const auto* e = root->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
    const char* name = ChildText(*e, "name");
    if (name == nullptr || *name == '\0') continue;
    SiteProperty& property = properties->emplace_back(SiteProperty{name, std::nullopt});
    const char* value = ChildText(*e, "value");
    if (value != nullptr && *value != '\0') property.value = value;
  }
  return 0;
}

void SiteSettings::Apply(const SiteProperty& property) { ApplyKey(kSiteKeys, property, *this); }

void ApplySiteProperty(const SiteProperty& property, VekClientInitParams* params) {
  if (!property.value && property.Is(kMemoryLimitKey)) {
    params->highMemoryThresholdPercentageToDie = 20;
  }
  ApplyKey(kParamKeys, property, *params);
}

VekClientInitParams& ProcessInitParams() {
  static NoDestructor<VekClientInitParams> params;
  return *params;
}

SiteSettings& ProcessSiteSettings() {
  static NoDestructor<SiteSettings> settings;
  return *settings;
}

}  // namespace vekt::fs
