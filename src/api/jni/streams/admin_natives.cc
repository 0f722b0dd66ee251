// The natives of com.vekt.fs.jni.RunnelJniAdmin: an administration client opened for a Java user,
// streams created, topics created, edited, compacted and deleted, and a topic's metadata and
// partition statistics read.
//
// A handle is one of the process's Java handles (java_handles.h), which only an open RunnelAdmin
// answers to: every native but CloseAdmin refuses any other value with 22, and holds the client
// for its call, so that a close meanwhile waits for it. Codes are 0, 22 for what a native refuses
// itself, 12 when Java lends no memory, or the operation's own; the three natives with a reply hand
// it back as its encoding in a new byte array and, on failure, put the code in the int field
// "error" of the holder they are given (a null holder, or one without the field, records nothing)
// and return null.
//
// StatFeedsOnTablet acts for its user only for its own request. CreateStream's identity stays on
// the calling thread, as the table natives leave theirs.

#include <jni.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>

#include "api/common/entry.h"
#include "api/jni/java_handles.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/thread_user.h"
#include "api/jni/streams/java_users.h"
#include "cluster/identity/thread_user.h"
#include "cluster/settings/java_vm.h"
#include "proto/common.pb.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "proto/streamdesc.pb.h"
#include "stream/admin/runnel_admin.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::StreamsClient, Convention::kErrorNumber};

// The client of an open handle for one native's call, or null.
class AdminInUse : public JavaHandleUse<RunnelAdmin> {
 public:
  explicit AdminInUse(jlong handle) : JavaHandleUse(handle, JavaHandleKind::kStreamAdmin) {}
};

// The characters of a Java string, or null, with the failed read's exception cleared.
const char* Chars(JNIEnv* env, const UtfChars& chars) {
  if (chars.get() == nullptr && env->ExceptionCheck()) env->ExceptionClear();
  return chars.get();
}

void RecordError(JNIEnv* env, jobject errorValue, int code) {
  if (errorValue == nullptr) return;
  const LocalRef<jclass> cls(env, env->GetObjectClass(errorValue));
  jfieldID field = cls.get() != nullptr ? env->GetFieldID(cls.get(), "error", "I") : nullptr;
  if (field == nullptr) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    return;
  }
  env->SetIntField(errorValue, field, code);
}

// `message`'s encoding in a new array of exactly its size; null with the code in `*code`.
jbyteArray Encoded(JNIEnv* env, const google::protobuf::MessageLite& message, int* code) {
  const size_t size = message.ByteSizeLong();
  if (size > static_cast<size_t>(INT32_MAX)) {
    *code = EOVERFLOW;  // no Java array holds it
    return nullptr;
  }
  jbyteArray array = env->NewByteArray(static_cast<jsize>(size));
  if (array == nullptr) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    *code = ENOMEM;
    return nullptr;
  }
  {
    ByteElements elements(env, array);
    if (!elements.ok()) {
      if (env->ExceptionCheck()) env->ExceptionClear();
      *code = ENOMEM;
    } else {
      message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(elements.data()));
    }
  }
  if (*code == 0) return array;
  env->DeleteLocalRef(array);
  return nullptr;
}

// The shape of the three natives that answer with a reply: its code in the holder on failure.
template <typename Reply, typename Call>
jbyteArray Answer(JNIEnv* env, jobject errorValue, Call call) {
  Reply reply;
  int code = call(reply);
  jbyteArray array = code == 0 ? Encoded(env, reply, &code) : nullptr;
  if (code != 0) RecordError(env, errorValue, code);
  return array;
}

// The shape of the topic operations: the handle, the name, one call of the client.
template <typename Call>
jint OnTopic(JNIEnv* env, jlong clntPtr, jstring jtopic, Call call) {
  const AdminInUse use(clntPtr);
  RunnelAdmin* const admin = use.get();
  if (admin == nullptr) return EINVAL;
  const UtfChars topic(env, jtopic);
  if (Chars(env, topic) == nullptr) {
    VEKT_TRACE(StreamsClient, Err, "Could not extract topic from java string");
    return EINVAL;
  }
  return call(*admin, StringRef(topic.get()));
}

jint CreateStream(JNIEnv* env, jlong clntPtr, jstring jstream, jbyteArray jstreamDesc,
                  jobject userInfo) {
  const AdminInUse use(clntPtr);
  RunnelAdmin* const admin = use.get();
  if (admin == nullptr) return EINVAL;
  if (jstream == nullptr) {
    VEKT_TRACE(StreamsClient, Err, "Stream name cannot be null");
    return EINVAL;
  }
  if (jstreamDesc == nullptr) {
    VEKT_TRACE(StreamsClient, Err, "Streamdescriptor name cannot be null");
    return EINVAL;
  }
  if (userInfo == nullptr) {
    VEKT_TRACE(StreamsClient, Err, "User info cannot be null");
    return EINVAL;
  }
  RunnelStreamDescriptor desc;
  const ByteElements bytes(env, jstreamDesc, JNI_ABORT);
  if (!bytes.ok()) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    return ENOMEM;
  }
  const UtfChars stream(env, jstream);
  if (Chars(env, stream) == nullptr) {
    VEKT_TRACE(StreamsClient, Err, "Could not extract stream from java string");
    return EINVAL;
  }
  if (!desc.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    VEKT_TRACE(StreamsClient, Err,
               "CreateStream failed, RunnelStreamDescriptor could not be parsed");
    return EINVAL;
  }
  const UGIFieldsInfo* ids = UGIFieldsInfo::GetInfo(env, userInfo);
  if (ids == nullptr) {
    VEKT_TRACE(StreamsClient, Err, "Unable to decode VektUserInfo class");
    return EINVAL;
  }
  VektJniUserInfo user(env, userInfo, ids);
  return admin->CreateStream(StringRef(stream.get()), &desc, &user);
}

jbyteArray StatFeedsOnTablet(JNIEnv* env, jlong clntPtr, jstring jstream, jint cid, jint cinum,
                             jint uniq, jobject errorValue, jobject userInfo) {
  return Answer<TopicFeedStatResponse>(env, errorValue, [&](TopicFeedStatResponse& reply) -> int {
    const AdminInUse use(clntPtr);
    RunnelAdmin* const admin = use.get();
    if (admin == nullptr) return EINVAL;
    const UtfChars stream(env, jstream);
    if (Chars(env, stream) == nullptr) {
      VEKT_TRACE(StreamsClient, Err, "Could not extract stream from java string");
      return EINVAL;
    }
    const StringRef name(stream.get());
    CapturedUser user;
    if (const int err = RunnelClient::SetThreadUserInfo(env, userInfo, name, &user)) return err;
    FidMsg fid;
    fid.set_cid(static_cast<uint32_t>(cid));
    fid.set_cinum(static_cast<uint32_t>(cinum));
    fid.set_uniq(static_cast<uint32_t>(uniq));
    const ScopedUser as(user);
    return admin->StatFeedsOnTablet(name, fid, &reply);
  });
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_RunnelJniAdmin_OpenAdmin(JNIEnv* env, jobject,
                                                                      jobject userInfo) {
  return kEntry.Run([&]() -> jlong {
    InitGlobalJVM(env);
    UseJavaUsers();
    RunnelAdmin* admin = RunnelAdmin::GetAdmin(nullptr, env, userInfo);
    if (admin == nullptr) return jlong{0};
    const jlong handle = AddJavaHandle(admin, JavaHandleKind::kStreamAdmin);
    if (handle == 0) delete admin;
    return handle;
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniAdmin_CreateTopic(JNIEnv* env, jobject,
                                                                       jlong clntPtr,
                                                                       jstring jtopic, jint nfeeds,
                                                                       jint jtimestampType) {
  return kEntry.Run([&] {
    return OnTopic(env, clntPtr, jtopic, [&](RunnelAdmin& admin, StringRef topic) {
      const auto type = static_cast<RunnelTimestampType>(jtimestampType);
      return admin.CreateTopic(topic, nfeeds, type);
    });
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniAdmin_CreateTopicWithDefaultFeeds(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtopic, jint jtimestampType) {
  return kEntry.Run([&] {
    return OnTopic(env, clntPtr, jtopic, [&](RunnelAdmin& admin, StringRef topic) {
      const auto type = static_cast<RunnelTimestampType>(jtimestampType);
      return admin.CreateTopic(topic, type);
    });
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniAdmin_EditTopic(JNIEnv* env, jobject,
                                                                     jlong clntPtr, jstring jtopic,
                                                                     jint nfeeds,
                                                                     jint jtimestampType) {
  return kEntry.Run([&] {
    return OnTopic(env, clntPtr, jtopic, [&](RunnelAdmin& admin, StringRef topic) {
      // As the client's own user, the one given to OpenAdmin.
      return admin.EditTopic(topic, /*setUser=*/true, nfeeds,
                             static_cast<RunnelTimestampType>(jtimestampType));
    });
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniAdmin_CompactTopic(JNIEnv* env, jobject,
                                                                        jlong clntPtr,
                                                                        jstring jtopic) {
  return kEntry.Run([&] {
    return OnTopic(env, clntPtr, jtopic,
                   [&](RunnelAdmin& admin, StringRef topic) { return admin.CompactTopic(topic); });
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniAdmin_DeleteTopic(JNIEnv* env, jobject,
                                                                       jlong clntPtr,
                                                                       jstring jtopic) {
  return kEntry.Run([&] {
    return OnTopic(env, clntPtr, jtopic,
                   [&](RunnelAdmin& admin, StringRef topic) { return admin.DeleteTopic(topic); });
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniAdmin_CreateStream(JNIEnv* env, jobject,
                                                                        jlong clntPtr,
                                                                        jstring jstream,
                                                                        jbyteArray jstreamDesc,
                                                                        jobject userInfo) {
  return kEntry.Run([&] { return CreateStream(env, clntPtr, jstream, jstreamDesc, userInfo); });
}

JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_RunnelJniAdmin_StatFeedsOnTablet(
    JNIEnv* env, jobject, jlong clntPtr, jstring jstream, jint cid, jint cinum, jint uniq,
    jobject errorValue, jobject userInfo) {
  return kEntry.Run([&] {
    return StatFeedsOnTablet(env, clntPtr, jstream, cid, cinum, uniq, errorValue, userInfo);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_RunnelJniAdmin_StatTopicFeed(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtopic, jint feedId, jboolean headOnly,
    jobject errorValue) {
  return kEntry.Run([&] {
    return Answer<TopicFeedStatInfo>(env, errorValue, [&](TopicFeedStatInfo& reply) {
      return OnTopic(env, clntPtr, jtopic, [&](RunnelAdmin& admin, StringRef topic) {
        return admin.StatTopicFeed(topic, feedId, headOnly != JNI_FALSE, &reply);
      });
    });
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_RunnelJniAdmin_GetTopicMetaEntry(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtopic, jobject errorValue) {
  return kEntry.Run([&] {
    return Answer<RunnelTopicMetaEntry>(env, errorValue, [&](RunnelTopicMetaEntry& reply) {
      return OnTopic(env, clntPtr, jtopic, [&](RunnelAdmin& admin, StringRef topic) {
        return admin.GetTopicMetaEntry(topic, &reply);
      });
    });
  });
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_RunnelJniAdmin_CloseAdmin(JNIEnv*, jobject,
                                                                      jlong clntPtr) {
  kEntry.Run([&] {
    // Of closes that race, one ends the handle; the client is freed once the calls under way,
    // each bounded by the connection's time-out, have ended.
    (void)CloseJavaHandle<RunnelAdmin>(
        clntPtr, JavaHandleKind::kStreamAdmin, [](RunnelAdmin*) {},
        [](RunnelAdmin* admin) {
          VEKT_TRACE(StreamsClient, Debug, " -- Enter JNI CloseAdmin -- ");
          delete admin;
          VEKT_TRACE(StreamsClient, Debug, " -- Exit JNI CloseAdmin -- ");
        });
  });
}

}  // extern "C"

}  // namespace vekt::fs
