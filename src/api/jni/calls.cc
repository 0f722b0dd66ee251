// The natives through which Java makes calls, and serves and answers the calls to its programs.
// Messages cross as byte arrays that these never parse.

#include <jni.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "api/common/entry.h"
#include "api/jni/java_vm.h"
#include "api/jni/jni_holders.h"
#include "api/jni/reply_pool.h"
#include "base/strings.h"
#include "proto/security.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/front/rpc_thr.h"
#include "rpc/rpc_errors.h"
#include "rpc/server/call_context.h"
#include "trace/log.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

RpcBinding* BindingOf(jlong handle) {
  return reinterpret_cast<RpcBinding*>(static_cast<uintptr_t>(handle));
}
RpcCallContext* ContextOf(jlong handle) {
  return reinterpret_cast<RpcCallContext*>(static_cast<uintptr_t>(handle));
}

// The reply of a call from Java, on its way from the RPC thread to the caller.
struct EnvAlloc {
  jbyteArray array = nullptr;  // A global reference.
};

// On the RPC thread, which stays attached to the virtual machine.
void AllocateAndSetJByteArray(int len, uint8_t* data, void* arg) {
  auto* alloc = static_cast<EnvAlloc*>(arg);
  if (len <= 0) return;  // An empty reply is null to Java.
  JNIEnv* env = AttachedEnvOrExit();
  const LocalRef array(env, NewByteArray(env, {data, static_cast<size_t>(len)}));
  if (array.get() == nullptr) {
    env->ExceptionClear();  // The caller sees no reply.
    VEKT_LOG("resp is NULL. set JByteArray to 0");
    return;
  }
  alloc->array = static_cast<jbyteArray>(env->NewGlobalRef(array.get()));
}

void ThrowSecurityError(JNIEnv* env, const char* className, const char* format,
                        const RpcBinding& binding) {
  jclass type = env->FindClass(className);
  if (type == nullptr) {
    env->ExceptionClear();  // Without the class, nothing is thrown.
    return;
  }
  const std::string peer = binding.GetPeerSockAddr();
  const std::string message = StringPrintf(format, peer.c_str());
  env->ThrowNew(type, message.c_str());
  env->DeleteLocalRef(type);
}

void JNIReplySent(void* envArg, void* arg, int /*err*/) {
  auto* wa = static_cast<JniReplyWA*>(arg);
  auto* env = static_cast<JNIEnv*>(envArg);
  if (env == nullptr) env = AttachedEnv();
  if (env != nullptr) {
    env->ReleaseByteArrayElements(wa->jreplyRef, static_cast<jbyte*>(wa->iov.iov_base), JNI_ABORT);
    env->DeleteGlobalRef(wa->jreplyRef);
  }
  JniReplyPool::Get().Free(wa);
}

// The fields of the request object that waitForRequest fills, looked up on the class of the
// first object that has them all; they fit only objects of that class or of a class below it.
struct RequestFields {
  jfieldID binding, context, programId, procedureId, bindingEpoch, allowsImpersonation,
      isCrossClusterCall, isLocal, seqNum, serverIdx, peerIp, peerPort, credsArray;
};

struct FieldName {
  jfieldID RequestFields::*field;
  const char* name;
  const char* signature;
};

constexpr FieldName kFields[] = {
    {&RequestFields::binding, "binding", "J"},
    {&RequestFields::context, "context", "J"},
    {&RequestFields::programId, "programId", "I"},
    {&RequestFields::procedureId, "procedureId", "I"},
    {&RequestFields::bindingEpoch, "bindingEpoch", "I"},
    {&RequestFields::allowsImpersonation, "allowsImpersonation", "Z"},
    {&RequestFields::isCrossClusterCall, "isCrossClusterCall", "Z"},
    {&RequestFields::isLocal, "isLocal", "Z"},
    {&RequestFields::seqNum, "seqNum", "J"},
    {&RequestFields::serverIdx, "serverIdx", "I"},
    {&RequestFields::peerIp, "peerIp", "[B"},
    {&RequestFields::peerPort, "peerPort", "I"},
    {&RequestFields::credsArray, "credsArray", "[B"},
};

std::mutex g_fieldsMutex;
std::optional<RequestFields> g_fields;  // Guarded by g_fieldsMutex.
jclass g_requestClass = nullptr;        // Global, kept for the process; guarded by g_fieldsMutex.

// The ids for `request`. Null, with the lookup's exception pending, when the first object's class
// lacks a field, and then the next call looks again; null, with nothing pending, for an object
// outside the class the ids came from, which they would not fit (the declaration lets Java pass
// any object).
std::optional<RequestFields> FieldsOf(JNIEnv* env, jobject request) {
  std::lock_guard lock(g_fieldsMutex);
  if (g_fields) {
    if (env->IsInstanceOf(request, g_requestClass) == JNI_TRUE) return g_fields;
    VEKT_TRACE(JniCommon, Err, "waitForRequest: a request object of another class");
    return std::nullopt;
  }
  const LocalRef type(env, env->GetObjectClass(request));
  RequestFields fields;
  for (const FieldName& f : kFields) {
    fields.*f.field = env->GetFieldID(type.get(), f.name, f.signature);
    if (fields.*f.field == nullptr) return std::nullopt;
  }
  g_requestClass = static_cast<jclass>(env->NewGlobalRef(type.get()));
  if (g_requestClass == nullptr) {
    env->ExceptionClear();
    return std::nullopt;
  }
  return g_fields = fields;
}

void WritePeer(JNIEnv* env, jobject request, const RequestFields& fields, RpcBinding& binding) {
  IpAddr ip;
  uint16_t port = 0;
  binding.GetPeer(&ip, &port);
  if (!ip.isValid() && binding.numIps() > 0 && binding.Peer(0)->hasSocket()) {
    RpcBinding::GetPeerIp(binding.Peer(0)->sock(), &ip);
  }
  uint8_t bytes[16];
  const uint32_t length = ip.has_ipv4() ? 4 : 16;
  if (!ip.isValid() || !IpAddrToBytes(&ip, bytes, length)) return;
  const LocalRef array(env, NewByteArray(env, {bytes, length}));
  if (array.get() == nullptr) return env->ExceptionClear();
  env->SetObjectField(request, fields.peerIp, array.get());
  env->SetIntField(request, fields.peerPort, binding.port_);
}

void WriteCredentials(JNIEnv* env, jobject request, const RequestFields& fields,
                      const RpcCallContext& ctx) {
  if (!ctx.validCreds) return;
  std::string bytes;
  if (!ctx.creds.SerializeToString(&bytes)) return;
  const LocalRef array(
      env, NewByteArray(env, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
  if (array.get() == nullptr) return env->ExceptionClear();
  env->SetObjectField(request, fields.credsArray, array.get());
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_RpcNative_sendRequest(JNIEnv* env, jclass,
                                                                        jlong jbinding, jint progId,
                                                                        jint procId,
                                                                        jbyteArray jreq) {
  return kEntry.Run([&]() -> jbyteArray {
    RpcBinding* binding = BindingOf(jbinding);
    const ByteElements request(env, jreq, JNI_ABORT);
    if (binding == nullptr || !request.ok()) return nullptr;
    EnvAlloc reply;
    const int err = RpcThr::SendJavaRequest(
        binding, static_cast<uint16_t>(progId), static_cast<uint16_t>(procId),
        {reinterpret_cast<const uint8_t*>(request.data()), request.size()},
        AllocateAndSetJByteArray, &reply);
    if (err == kErrAuthnFailed) {
      ThrowSecurityError(env, "com/vekt/security/VektSecurityAuthException",
                         "Unable to communicate with %s. Retry after obtaining a new ticket "
                         "using vektlogin",
                         *binding);
    } else if (err == kErrNoTicket) {
      ThrowSecurityError(env, "com/vekt/security/VektSecurityException",
                         "You do not have a ticket to communicate with %s. Retry after "
                         "obtaining a new ticket using vektlogin",
                         *binding);
    }
    if (reply.array == nullptr) return nullptr;
    auto* local = static_cast<jbyteArray>(env->NewLocalRef(reply.array));
    env->DeleteGlobalRef(reply.array);
    // A reply that came with an error is no answer.
    return err == 0 ? local : (env->DeleteLocalRef(local), nullptr);
  });
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_RpcNative_sendReply(JNIEnv* env, jclass, jlong binding,
                                                                jlong context, jbyteArray jreply) {
  kEntry.Run([&] {
    const ByteElements reply(env, jreply, JNI_ABORT);
    if (!reply.ok()) return;  // Unanswered: the caller's time-out ends the call.
    const iovec message = {reply.data(), reply.size()};
    (void)RpcThr::SendReply(BindingOf(binding), ContextOf(context), nullptr,
                            {.data = {&message, 1}});
  });
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_RpcNative_sendReplyAsync(JNIEnv* env, jclass,
                                                                     jlong binding, jlong context,
                                                                     jbyteArray jreply,
                                                                     jboolean replyWithEBusy) {
  kEntry.Run([&] {
    if (jreply == nullptr) return;
    JniReplyPool& pool = JniReplyPool::Get();
    JniReplyWA* wa = pool.Alloc();
    wa->jreplyRef = static_cast<jbyteArray>(env->NewGlobalRef(jreply));
    jbyte* elements =
        wa->jreplyRef != nullptr ? env->GetByteArrayElements(wa->jreplyRef, &wa->isCopy) : nullptr;
    if (elements == nullptr) {
      if (wa->jreplyRef != nullptr) env->DeleteGlobalRef(wa->jreplyRef);
      return pool.Free(wa);
    }
    wa->iov = {elements, static_cast<size_t>(env->GetArrayLength(wa->jreplyRef))};
    (void)RpcThr::SendReply(BindingOf(binding), ContextOf(context), nullptr,
                            {.data = {&wa->iov, 1},
                             .replyWithEBusy = replyWithEBusy == JNI_TRUE,
                             .jniCB = JNIReplySent,
                             .cbarg = wa});
  });
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_RpcNative_rejectCall(JNIEnv*, jclass, jlong binding,
                                                                 jlong context) {
  kEntry.Run([&] { (void)RpcThr::RejectCall(BindingOf(binding), ContextOf(context)); });
}

// `peerIp`, `peerPort` and `credsArray` are written only when there is a value for them: Java
// passes a fresh or cleared object.
JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_RpcNative_waitForRequest(JNIEnv* env, jclass,
                                                                           jobject jContext,
                                                                           jint serverIdx) {
  return kEntry.Run([&]() -> jbyteArray {
    if (jContext == nullptr || serverIdx < 0 || serverIdx >= MAX_RPC_THREADS_PER_INSTANCE) {
      return nullptr;
    }
    const std::optional<RequestFields> fields = FieldsOf(env, jContext);
    if (!fields) return nullptr;
    const IncomingCall call = RpcThr::JavaFetchNewCall(serverIdx);
    RpcBinding& binding = *call.binding;
    const RpcCallContext& ctx = *call.context;
    env->SetLongField(jContext, fields->binding,
                      static_cast<jlong>(reinterpret_cast<uintptr_t>(&binding)));
    env->SetLongField(jContext, fields->context,
                      static_cast<jlong>(reinterpret_cast<uintptr_t>(call.context)));
    env->SetIntField(jContext, fields->programId, call.programId);
    env->SetIntField(jContext, fields->procedureId, call.procedureId);
    env->SetIntField(jContext, fields->bindingEpoch, static_cast<jint>(ctx.bindingEpoch));
    env->SetBooleanField(jContext, fields->allowsImpersonation, ctx.allowImpersonation);
    env->SetBooleanField(jContext, fields->isCrossClusterCall, ctx.keyType == ClusterKey);
    env->SetBooleanField(jContext, fields->isLocal, binding.IsInProcess());
    env->SetLongField(jContext, fields->seqNum, static_cast<jlong>(ctx.hdr.sequence()));
    env->SetIntField(jContext, fields->serverIdx, binding.moduleIdx());
    WritePeer(env, jContext, *fields, binding);
    WriteCredentials(env, jContext, *fields, ctx);
    jbyteArray message = NewByteArray(env, call.msg);
    if (message == nullptr) env->ExceptionClear();
    return message;
  });
}

// Despite its name it takes a binding: the ticket that the peer presented on it.
JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_RpcNative_getTicketFromContext(JNIEnv* env,
                                                                                 jclass,
                                                                                 jlong binding) {
  return kEntry.Run([&]() -> jbyteArray {
    if (binding == 0) return nullptr;
    const std::shared_ptr<const Ticket> ticket = BindingOf(binding)->ticketObtained();
    std::string bytes;
    if (ticket == nullptr || !ticket->SerializeToString(&bytes)) return nullptr;
    jbyteArray array =
        NewByteArray(env, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    if (array == nullptr) env->ExceptionClear();
    return array;
  });
}

}  // extern "C"
