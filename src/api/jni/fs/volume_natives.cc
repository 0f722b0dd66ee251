// The natives of com.vekt.fs.jni.ZazeRavent through which Java administration code links,
// mounts and unmounts volumes and takes snapshots. They take no result object: each returns 0, -1
// for an argument it cannot read or a path it cannot split, the thread user's negative code, or
// the client's positive error.

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "api/common/entry.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/thread_user.h"
#include "client/vek_client.h"
#include "file/path/lookup_options.h"
#include "file/volume/snapshots.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Each exported native at the end hands its body to this entry's Run and returns what the body
// returned.
constexpr Entry kEntry = {Module::JniCommon};

// The directory that holds the last component of `path`, which has a '/' at `slash`: walked from
// the root, its own last component followed.
int LookUpParent(VekClient& client, std::string_view path, size_t slash, const char* user,
                 Fid* parent) {
  // A slash at 0 is the root itself and must be kept: "/vol" gives "/", where cutting before the
  // slash would leave an empty path. "/a/vol" has its slash at 2 and gives "/a". Callers rule out
  // npos first.
  const std::string_view directory = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
  return client.LookupFid(directory, parent, {.username = user});
}

// Links `volLink` to a volume: the text before the last '/' is walked to a parent fid, and the
// text after it becomes the link's name there. Each step runs only if the one before it returned
// 0, and the first failure is the result.
jint CreateVolLink(JNIEnv* env, jlong clntPtr, jstring volName, jstring volLink, jboolean writeable,
                   jboolean hidden, jobject userInfo) {
  const UtfChars volume(env, volName);
  // Returns before any exit trace, because both the entry and exit lines print the volume name.
  if (Read(env, volume) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "createVolLink failed, could not extract volume name");
    return -1;
  }
  const UtfChars link(env, volLink);
  // Stays -1 for an unreadable link, a path without '/' and a null client; from SetThreadUser on,
  // each step overwrites it.
  jint result = -1;
  if (Read(env, link) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "createVolLink failed for volume %s, could not extract volLink",
               volume.get());
  } else {
    VEKT_TRACE(JniCommon, Debug, " -- Enter JNI createVolLink -- volume %s, volLink %s",
               volume.get(), link.get());
    // A view into the characters that `link` holds, as is the name cut from it below, so neither
    // may be used after `link` goes out of scope.
    const std::string_view path = link.get();
    const size_t slash = path.rfind('/');
    VekClient* const client = ClientOf(clntPtr);
    Fid parent;
    // Both checks must come before the steps below. With npos, slash + 1 would wrap to 0 and the
    // whole text would pass as the link's name.
    if (slash == std::string_view::npos || client == nullptr) {
      VEKT_TRACE(JniCommon, Err, "createVolLink failed for volume %s, Invalid path", link.get());
    } else if ((result = SetThreadUser(env, client, userInfo)) != 0) {
    } else if ((result = LookUpParent(*client, path, slash, nullptr, &parent)) != 0) {
      VEKT_TRACE(JniCommon, Debug, "createVolLink: LookupFid failed for %s, error = %lld",
                 link.get(), static_cast<long long>(result));
    } else if ((result = client->createVolLink(volume.get(), parent, path.substr(slash + 1),
                                               writeable == JNI_TRUE, hidden == JNI_TRUE)) != 0) {
      VEKT_TRACE(JniCommon, Err, "createVolLink failed for link %s, error %s(%lld)", link.get(),
                 STRERROR(result), static_cast<long long>(result));
    }
  }
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI createVolLink  -- volume %s ", volume.get());
  return result;
}

// Removes a link by the same split into parent and name as CreateVolLink, but checks the path only
// after the user is set, so a failing user wins over a path without '/'.
jint DeleteVolLink(JNIEnv* env, jlong clntPtr, jstring volLink, jobject userInfo) {
  const UtfChars link(env, volLink);
  if (Read(env, link) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "deleteVolLink failed, could not extract volume name");
    return -1;
  }
  VEKT_TRACE(JniCommon, Debug, " -- Enter JNI deleteVolLink -- volLink %s", link.get());
  const std::string_view path = link.get();
  const size_t slash = path.rfind('/');
  VekClient* const client = ClientOf(clntPtr);
  Fid parent;
  jint result = -1;
  // A null client leaves the initial -1 and skips the rest, which dereferences it.
  if (client == nullptr) {
  } else if ((result = SetThreadUser(env, client, userInfo)) != 0) {
  } else if (slash == std::string_view::npos) {
    // SetThreadUser has just left 0 in `result`, so -1 must be put back or a path without '/'
    // would be reported as a success.
    result = -1;
  } else if (const int err = LookUpParent(*client, path, slash, nullptr, &parent); err != 0) {
    VEKT_TRACE(JniCommon, Debug, "deleteLink: LookupFid failed for %s, error = %lld", link.get(),
               static_cast<long long>(err));
    result = -1;
  } else if ((result = client->deleteVolLink(parent, path.substr(slash + 1))) != 0) {
    VEKT_TRACE(JniCommon, Err, "deleteVolLink failed for volumeLink %s, error %lld", link.get(),
               static_cast<long long>(result));
  }
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI deleteVolLink  -- volLink %s", link.get());
  return result;
}

// Mounts a volume at the path `mName`, in two stages: the first reads the names and sets the
// thread user, the second, entered only on 0, finds the parent directory and mounts. The exit
// trace follows both, so failures after the volume name is read pass through it too.
jint MountVolume(JNIEnv* env, jlong clntPtr, jstring vName, jstring mName, jstring user,
                 jobject userInfo, jint mode) {
  const UtfChars volume(env, vName);
  if (Read(env, volume) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "volume mount failed, could not get volume name");
    return -1;
  }
  const UtfChars mount(env, mName);
  jint result = -1;
  VekClient* const client = ClientOf(clntPtr);
  if (Read(env, mount) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "mount failed for volume %s, could not get mount point name",
               volume.get());
  } else {
    VEKT_TRACE(JniCommon, Debug, " -- Enter JNI mountVolume -- %s", volume.get());
    // Runs only once the mount path has been read, so an unreadable path leaves the thread's user
    // as it was.
    result = client != nullptr ? SetThreadUser(env, client, userInfo) : -1;
  }
  // Zero here means that both names were read, the client is not null and the user is set; the
  // block relies on all of these without testing again.
  if (result == 0) {
    const UtfChars userName(env, user);
    // The outcome is not checked, since the user name may be absent: a null `user` reaches the
    // walk and the mount as a null pointer.
    Read(env, userName);
    const std::string_view path = mount.get();
    const size_t slash = path.rfind('/');
    Fid parent;
    if (slash == std::string_view::npos) {
      // `result` is 0 on entry to this block, so the error has to be set explicitly.
      result = -1;
    } else if ((result = LookUpParent(*client, path, slash, userName.get(), &parent)) != 0) {
      VEKT_TRACE(JniCommon, Debug, "mountVolume: LookupFid failed for %s, error = %lld",
                 mount.get(), static_cast<long long>(result));
    } else if ((result = client->MountVolume(parent, path.substr(slash + 1), path, volume.get(),
                                             userName.get(), mode)) != 0) {
      // Expected only chooses the trace level; the same error is returned either way.
      if (Expected(result)) {
        VEKT_TRACE(JniCommon, Debug, ": Could not mount volume %s at %s, error = %lld",
                   volume.get(), mount.get(), static_cast<long long>(result));
      } else {
        VEKT_TRACE(JniCommon, Err, ": Could not mount volume %s at %s, error = %lld", volume.get(),
                   mount.get(), static_cast<long long>(result));
      }
    }
  }
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI mountVolume -- %s", volume.get());
  return result;
}

// The parent is named by its fid: no path is walked.
jint UnmountVolume(JNIEnv* env, jlong clntPtr, jstring vName, jstring mName, jstring user,
                   jint pCid, jint pCinum, jint pUniq, jobject userInfo) {
  const UtfChars volume(env, vName);
  if (Read(env, volume) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "unmount volume failed, could not get volume name");
    return -1;
  }
  VekClient* const client = ClientOf(clntPtr);
  // Unlike in MountVolume, the user is set before the mount path is read, so it has already
  // changed when that path proves unreadable.
  jint result = client != nullptr ? SetThreadUser(env, client, userInfo) : -1;
  if (result == 0) {
    const UtfChars mount(env, mName);
    if (Read(env, mount) == nullptr) {
      VEKT_TRACE(JniCommon, Err, "unmount volume failed, could not get mount point name");
      result = -1;
    } else {
      VEKT_TRACE(JniCommon, Debug, " -- Enter JNI unmountVolume -- %s (path %s)", volume.get(),
                 mount.get());
      const UtfChars userName(env, user);
      Read(env, userName);
      const std::string_view path = mount.get();
      const size_t slash = path.rfind('/');
      // With the parent known by fid, only the last component matters, and a bare name is
      // accepted: "/a/vol" and "vol" both give "vol". MountVolume refuses the second.
      const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
      // Java has no unsigned int, so the casts carry the same 32 bits back: a jint of -1 becomes
      // 4294967295.
      const Fid parent(static_cast<uint32_t>(pCid), static_cast<uint32_t>(pCinum),
                       static_cast<uint32_t>(pUniq));
      result = client->UnmountVolume(parent, name, volume.get(), userName.get());
      if (result != 0) {
        VEKT_TRACE(JniCommon, Err,
                   "unmount volume failed, could not unmount volume at %serror %s(%lld)",
                   mount.get(), STRERROR(result), static_cast<long long>(result));
      }
    }
  }
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI unmountVolume -- %s", volume.get());
  return result;
}

// Serves both snapshot natives, which differ only in `clusterOps`. The names are read and the user
// set first; the request is built and sent only when that gave 0.
jint CreateSnapshotLite(JNIEnv* env, jlong clntPtr, jstring volName, jint volId, jint rootCid,
                        jstring snapshot, jboolean mirrorSnapshot, jlong expirationTime,
                        jstring user, jobject userInfo, jlong clusterOps) {
  const UtfChars name(env, snapshot);
  if (Read(env, name) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "create snapshot failed, could not get snapshot name");
    return -1;
  }
  const UtfChars volume(env, volName);
  jint result = -1;
  VekClient* const client = ClientOf(clntPtr);
  if (Read(env, volume) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "create snapshot failed, could not get volume name");
  } else {
    VEKT_TRACE(JniCommon, Debug, " -- Enter JNI createSnapshot -- volume %s, snapshot %s",
               volume.get(), name.get());
    result = client != nullptr ? SetThreadUser(env, client, userInfo) : -1;
  }
  if (result == 0) {
    const UtfChars userName(env, user);
    Read(env, userName);
    // Built from characters that `volume` and `name` release when this function returns, so the
    // request is used only inside this block.
    const NewSnapshot request = {.volumeName = volume.get(),
                                 .volId = static_cast<uint32_t>(volId),
                                 .rootCid = static_cast<uint32_t>(rootCid),
                                 .name = name.get(),
                                 .mirrorSnapshot = mirrorSnapshot == JNI_TRUE,
                                 .expirationTime = expirationTime};
    result = client->createSnapshotLite(request, userName.get(), clusterOps);
    // Tested before Expected, so that a full container is traced at Err with its own text whatever
    // Expected says of ENOSPC. The code is still returned to Java.
    if (result == ENOSPC) {
      VEKT_TRACE(JniCommon, Err,
                 "create snapshot failed for snapshot %s error %s or snapshot containers has "
                 "reached permissible limit(%lld)",
                 name.get(), std::strerror(ENOSPC), static_cast<long long>(ENOSPC));
    } else if (result != 0 && Expected(result)) {
      VEKT_TRACE(JniCommon, Debug, "create snapshot failed for snapshot %s error %s(%lld)",
                 name.get(), STRERROR(result), static_cast<long long>(result));
    } else if (result != 0) {
      VEKT_TRACE(JniCommon, Err, "create snapshot failed for snapshot %s error %s(%lld)",
                 name.get(), STRERROR(result), static_cast<long long>(result));
    }
  }
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI createSnapshot -- ");
  return result;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// The JVM finds a native by this exported name, built from package, class and method, so renaming
// either side alone breaks the call when it is first made.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_createVolLink(
    JNIEnv* env, jobject, jlong clntPtr, jstring volName, jstring volLink, jboolean writeable,
    jboolean hidden, jobject userInfo) {
  return kEntry.Run(
      [&] { return CreateVolLink(env, clntPtr, volName, volLink, writeable, hidden, userInfo); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_deleteVolLink(JNIEnv* env, jobject,
                                                                     jlong clntPtr, jstring volLink,
                                                                     jobject userInfo) {
  return kEntry.Run([&] { return DeleteVolLink(env, clntPtr, volLink, userInfo); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_mountVolume(JNIEnv* env, jobject,
                                                                   jlong clntPtr, jstring vName,
                                                                   jstring mName, jstring user,
                                                                   jobject userInfo, jint mode) {
  return kEntry.Run([&] { return MountVolume(env, clntPtr, vName, mName, user, userInfo, mode); });
}

// The three fid parts are all jint, so swapping two of them here or in the Java declaration would
// still compile and name another directory.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_unmountVolume(JNIEnv* env, jobject,
                                                                     jlong clntPtr, jstring vName,
                                                                     jstring mName, jstring user,
                                                                     jint pCid, jint pCinum,
                                                                     jint pUniq, jobject userInfo) {
  return kEntry.Run([&] {
    return UnmountVolume(env, clntPtr, vName, mName, user, pCid, pCinum, pUniq, userInfo);
  });
}

// `volId` and `rootCid` are neighbours of one type as well; keep their order the same in the Java
// declaration, here and in CreateSnapshotLite.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_createSnapshotLite(
    JNIEnv* env, jobject, jlong clntPtr, jstring volName, jint volId, jint rootCid,
    jstring snapshot, jboolean mirrorSnapshot, jlong expirationTime, jstring user, jobject userInfo,
    jlong clusterOps) {
  return kEntry.Run([&] {
    return CreateSnapshotLite(env, clntPtr, volName, volId, rootCid, snapshot, mirrorSnapshot,
                              expirationTime, user, userInfo, clusterOps);
  });
}

// A snapshot without cluster operations in its credentials.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_createSnapshot(
    JNIEnv* env, jobject, jlong clntPtr, jstring volName, jint volId, jint rootCid,
    jstring snapshot, jboolean mirrorSnapshot, jlong expirationTime, jstring user,
    jobject userInfo) {
  return kEntry.Run([&] {
    return CreateSnapshotLite(env, clntPtr, volName, volId, rootCid, snapshot, mirrorSnapshot,
                              expirationTime, user, userInfo, 0);
  });
}

}  // extern "C"
