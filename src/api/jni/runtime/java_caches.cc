/*
 * Looks up the classes, constructors and field ids of four Java value classes by name and keeps
 * each set for the process. A GetInfo call hands its class name to the local Get, whose static
 * IdCache runs the matching Cached constructor on the first call; later calls read the stored
 * result without taking the lock. The order within a constructor matters: the first look-up that
 * fails is the one traced, those after it give null, and the cache then answers null for good.
 */
#include "api/jni/runtime/java_caches.h"

#include "api/jni/runtime/id_cache.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The class by name, kept for the process, and its constructor: the first two steps of each.
template <typename Info>
void ClassAndConstructor(IdLookup& l, Info& info, jclass Info::*cls, const char* noClass,
                         const char* ctorSignature, const char* noCtor) {
  // For a missing class this call traces noClass and marks the look-up incomplete; GlobalClass
  // below then gives null without a second line, as only the first failure is traced.
  l.Class(noClass);
  // Must be a global reference: IdLookup deletes its local one when it ends, and a loaded class is
  // what keeps the ids below valid.
  info.*cls = l.GlobalClass(noClass);
  info.JMID_Ctor = l.Method("<init>", ctorSignature, noCtor);
}

// Gives a plain Info the constructor from IdLookup that IdCache calls. The constructor has no
// general definition, so a new Info needs its own specialisation to link.
template <typename Info>
struct Cached {
  Info info{};
  explicit Cached(IdLookup& lookup);
};

template <>
Cached<IPPortFieldsInfo>::Cached(IdLookup& l) {
  l.Class("IPPortFieldsInfo: Unable to obtain the IPPort class");
  info.ipPortClass = l.GlobalClass("IPPortFieldsInfo: Unable to obtain the IPPort class");
  info.JMID_Ctor =
      l.Method("<init>", "()V",
               "IPPortFieldsInfo: Unable to obtain constructor of the IPPort class from Java");
  // "[[B" is byte[][]. GetFieldID matches the name and the type, so changing either in Java makes
  // the whole cache answer null.
  info.JFID_ips = l.Field("ips", "[[B",
                          "IPPortFieldsInfo: Unable to obtain ips field ID of the IPPort class "
                          "from Java");
  info.JFID_port = l.Field("port", "I",
                           "IPPortFieldsInfo: Unable to obtain port field ID of the IPPort class "
                           "from Java");
}

template <>
Cached<GatewaySourceFieldsInfo>::Cached(IdLookup& l) {
  ClassAndConstructor(l, info, &GatewaySourceFieldsInfo::gwsourceClass,
                      "GatewaySourceFieldsInfo: Unable to obtain the GatewaySourceFieldsInfo class",
                      "()V",
                      "GatewaySourceFieldsInfo: Unable to obtain constructor of the "
                      "GatewaySourceFieldsInfo class from Java");
  info.JFID_source = l.Field("source", "I",
                             "GatewaySourceFieldsInfo: Unable to obtain source field ID of the "
                             "GatewaySourceFieldsInfo class from Java");
}

template <>
Cached<VektSecurityPolicyFieldsInfo>::Cached(IdLookup& l) {
  // The constructor takes an int and then a String; a native that calls it must pass its arguments
  // in that order and of those types.
  ClassAndConstructor(l, info, &VektSecurityPolicyFieldsInfo::vektsecpolicyClass,
                      "VektSecurityPolicyFieldsInfo: Unable to obtain the VektSecurityPolicy class",
                      "(ILjava/lang/String;)V",
                      "VektSecurityPolicyFieldsInfo: Unable to obtain constructor of the "
                      "VektSecurityPolicyInfo class from Java");
  info.JFID_policyID = l.Field("policyID", "I",
                               "VektSecurityPolicyFieldsInfo: Unable to obtain source field ID for "
                               "policyID from the VektSecurityPolicyInfo class from Java");
  info.JFID_policyName = l.Field("policyName", "Ljava/lang/String;",
                                 "VektSecurityPolicyFieldsInfo: Unable to obtain source field ID "
                                 "for policyName from the VektSecurityPolicyInfo class from Java");
}

template <>
Cached<VektDataMask>::Cached(IdLookup& l) {
  // The constructor's arguments are an int, two Strings and a String[].
  ClassAndConstructor(l, info, &VektDataMask::dataMaskClass,
                      "VektDataMask: Unable to obtain the VektDataMask class",
                      "(ILjava/lang/String;Ljava/lang/String;[Ljava/lang/String;)V",
                      "VektDataMask: Unable to obtain constructor of the VektDataMask class from "
                      "Java");
  info.JFID_id = l.Field("id", "I",
                         "VektDataMask: Unable to obtain source field ID for id from the "
                         "VektDataMask class from Java");
  info.JFID_name = l.Field("name", "Ljava/lang/String;",
                           "VektDataMask: Unable to obtain source field ID for name from the "
                           "VektDataMask class from Java");
  info.JFID_descr = l.Field("descr", "Ljava/lang/String;",
                            "VektDataMask: Unable to obtain source field ID for descr from the "
                            "VektDataMask class from Java");
  info.JFID_app = l.Field("app", "[Ljava/lang/String;",
                          "VektDataMask: Unable to obtain source field ID for app from the "
                          "VektDataMask class from Java");
}

template <typename Info>
const Info* Get(JNIEnv* env, const char* className, const char* failedBuild = nullptr) {
  // One cache exists per Info type, not per class name: the name counts only in the call that
  // builds it, so each Info must always come with the same name.
  static IdCache<Cached<Info>> cache;
  const Cached<Info>* cached = cache.Get(env, className, failedBuild);
  // The address stays valid, since a cache built from a name is never freed once stored.
  return cached != nullptr ? &cached->info : nullptr;
}

}  // namespace

const IPPortFieldsInfo* IPPortFieldsInfo::GetInfo(JNIEnv* env) {
  return Get<IPPortFieldsInfo>(env, "com/vekt/fs/jni/IPPort");
}

const GatewaySourceFieldsInfo* GatewaySourceFieldsInfo::GetInfo(JNIEnv* env) {
  return Get<GatewaySourceFieldsInfo>(env, "com/vekt/fs/jni/GatewaySource");
}

// The extra text is traced after the specific failure, and only by the call that built the cache;
// later calls get null silently.
const VektSecurityPolicyFieldsInfo* VektSecurityPolicyFieldsInfo::GetInfo(JNIEnv* env) {
  return Get<VektSecurityPolicyFieldsInfo>(
      env, "com/vekt/fs/jni/VektSecurityPolicy",
      "VektSecurityPolicyFieldsInfo: unable to initialize JavaVektSecurityPolicyFieldsInfo object");
}

const VektDataMask* VektDataMask::GetInfo(JNIEnv* env) {
  return Get<VektDataMask>(env, "com/vekt/fs/jni/VektDataMask",
                           "VektDataMask: unable to initialize JavaDataMask object");
}

}  // namespace vekt::fs
