#include "cluster/settings/java_init_params.h"

#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/scope_exit.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

struct JavaField {
  const char* name;
  const char* signature;
  void (*read)(JNIEnv* env, jobject object, jfieldID id, VekClientInitParams* params);
};

std::string ReadString(JNIEnv* env, jobject object, jfieldID id) {
  const auto text = static_cast<jstring>(env->GetObjectField(object, id));
  if (text == nullptr) return {};
  std::string value(env->GetStringUTFLength(text), '\0');
  env->GetStringUTFRegion(text, 0, env->GetStringLength(text), value.data());
  env->DeleteLocalRef(text);
  return value;
}

// The member's type decides the Java field's: text, a boolean, or else an int.
template <auto kMember>
constexpr JavaField Field(const char* name) {
  using T = std::remove_reference_t<decltype(std::declval<VekClientInitParams&>().*kMember)>;
  constexpr bool kIsText = std::is_same_v<T, std::string>;
  constexpr bool kIsBool = std::is_same_v<T, bool>;
  return {name,
          kIsText   ? "Ljava/lang/String;"
          : kIsBool ? "Z"
                    : "I",
          [](JNIEnv* env, jobject object, jfieldID id, VekClientInitParams* params) {
            if constexpr (kIsText) {
              params->*kMember = ReadString(env, object, id);
            } else if constexpr (kIsBool) {
              params->*kMember = env->GetBooleanField(object, id) != 0;
            } else {
              params->*kMember = static_cast<T>(env->GetIntField(object, id));
            }
          }};
}

#define VEKT_FIELD(name) Field<&VekClientInitParams::name>(#name)
constexpr JavaField kFields[] = {
    VEKT_FIELD(allTrace),
    VEKT_FIELD(aggregateWrites),
    VEKT_FIELD(dbPutBufSize),
    VEKT_FIELD(dbPutThresholdMB),
    VEKT_FIELD(dbPutThresholdSec),
    VEKT_FIELD(dbTableSchemaTTLMillis),
    VEKT_FIELD(dbTabletMapTTLMillis),
    VEKT_FIELD(dbTableCacheMaxLruSizeMB),
    VEKT_FIELD(dbTableCacheMaxSizeMB),
    VEKT_FIELD(disableLocalIO),
    VEKT_FIELD(rpcServerSelectFuncType),
    VEKT_FIELD(memPoolSize),
    VEKT_FIELD(numWriters),
    VEKT_FIELD(tabletLruLimitKB),
    VEKT_FIELD(readBuffering),
    VEKT_FIELD(hardMount),
    VEKT_FIELD(setSeperateAuditPath),
    VEKT_FIELD(rpcTimeoutSec),
    VEKT_FIELD(connectTimeout),
    VEKT_FIELD(useSingleFsrvPort),
    VEKT_FIELD(slowOpsThreshold),
    VEKT_FIELD(spoofedGid),
    VEKT_FIELD(spoofedGroup),
    VEKT_FIELD(spoofedUid),
    VEKT_FIELD(spoofedUser),
    VEKT_FIELD(blQueueSizeMB),
    VEKT_FIELD(blFlags),
    VEKT_FIELD(numThreadPoolThreads),
    VEKT_FIELD(maxThreadPoolQueueSize),
    VEKT_FIELD(maxThreadPoolBatchSize),
    VEKT_FIELD(highPriThreadPoolThreads),
    VEKT_FIELD(dbAsyncWorkThreads),
    VEKT_FIELD(idleFlusherEnabled),
    VEKT_FIELD(idleFlusherTimeout),
    VEKT_FIELD(resolveUserAtServer),
    VEKT_FIELD(flushUnaligned),
    VEKT_FIELD(bindRetries),
    VEKT_FIELD(uidCacheTimeoutSeconds),
    VEKT_FIELD(flushInline),
    VEKT_FIELD(disableDirentCache),
    VEKT_FIELD(ticketRefreshInterval),
    VEKT_FIELD(shuffleZivuBindings),
    VEKT_FIELD(disableRdmaTransport),
    VEKT_FIELD(bindingInactiveThreshold),
    VEKT_FIELD(highMemoryThresholdPercentageToDie),
    VEKT_FIELD(ssoTokenPath),
    VEKT_FIELD(asyncSubscriptionCallbackEnabled),
    VEKT_FIELD(scanPrefetchBytes),
};
#undef VEKT_FIELD
static_assert(std::size(kFields) == 48);

void TraceMissingField(std::string_view name) {
  if (name == "allTrace") {
    VEKT_TRACE(Client, Err, "VekClientInitParams: Unable to get the allTrace fieldID from Java");
  } else if (name == "setSeperateAuditPath") {
    VEKT_TRACE(Client, Err,
               "VekClientInitParams: Unable to get setSeperateAuditPathfieldID from Java");
  } else {
    VEKT_TRACE(Client, Err, "VekClientInitParams: Unable to get %s fieldID from Java", name);
  }
}

}  // namespace

VekClientInitParams InitParamsFromJava(JNIEnv* env, jobject object) {
  const jclass type = object != nullptr ? env->GetObjectClass(object) : nullptr;
  if (type == nullptr) {
    VEKT_TRACE(Client, Err,
               "VekClientInitParams: Unable to get the VekClientInitParams class from Java");
    return {};
  }
  const ScopeExit release([&] { env->DeleteLocalRef(type); });

  // The ids are not cached: each class loader has a class, and so ids, of its own.
  VekClientInitParams params;
  for (const JavaField& field : kFields) {
    const jfieldID id = env->GetFieldID(type, field.name, field.signature);
    if (id == nullptr) {
      env->ExceptionClear();
      TraceMissingField(field.name);
      return {};
    }
    field.read(env, object, id, &params);
  }
  return params;
}

}  // namespace vekt::fs
