// The ids of the small Java value classes that natives build: addresses, gateway sources,
// security policies and data masks. Each GetInfo answers the complete cache, or null when a
// member was missing (then for good). Any thread.
#pragma once

#include <jni.h>

namespace vekt::fs {

struct IPPortFieldsInfo {
  jclass ipPortClass;
  jmethodID JMID_Ctor;
  jfieldID JFID_ips;
  jfieldID JFID_port;
  static const IPPortFieldsInfo* GetInfo(JNIEnv* env);
};

struct GatewaySourceFieldsInfo {
  jclass gwsourceClass;
  jmethodID JMID_Ctor;
  jfieldID JFID_source;
  static const GatewaySourceFieldsInfo* GetInfo(JNIEnv* env);
};

struct VektSecurityPolicyFieldsInfo {
  jclass vektsecpolicyClass;
  jmethodID JMID_Ctor;
  jfieldID JFID_policyID;
  jfieldID JFID_policyName;
  static const VektSecurityPolicyFieldsInfo* GetInfo(JNIEnv* env);
};

struct VektDataMask {
  jclass dataMaskClass;
  jmethodID JMID_Ctor;
  jfieldID JFID_id;
  jfieldID JFID_name;
  jfieldID JFID_descr;
  jfieldID JFID_app;
  static const VektDataMask* GetInfo(JNIEnv* env);
};

}  // namespace vekt::fs
