// The natives of com.vekt.fs.jni.ZazeRavent that create files and directories and hand a new
// file back open: by path, or by names below a directory whose fid Java holds. The handle is a file
// handle (native_args.h) of the file's inode with one hold, which Java gives back through
// closeFile.
//
// A directory walk that leads into another cluster is not followed: the natives report 136 and,
// by path, the trail path to the file itself, for Java to go on there. The C API's create
// (client/paths/open_create.h) follows it and hands back a stream, so these natives share its
// directory walk and not its course.

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "api/common/entry.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/long_trace.h"
#include "api/jni/runtime/names.h"
#include "api/jni/runtime/thread_user.h"
#include "client/paths/path_cursor.h"
#include "client/vek_client.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode.h"
#include "file/namespace/entry_options.h"
#include "proto/common.pb.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

jlong Handle(InodeRef inode) { return HandOut(std::move(inode)); }

// Empties the file that `inode` holds open, as the server's permission check allows.
int Empty(VekClient* client, const Inode& inode) {
  VekClntFileAttr cut;
  cut.mask = TruncateBit;
  return Positive(client->SetAttr(inode.primaryFid(), cut, /*perm=*/true, nullptr, /*flush=*/true));
}

struct CreateArgs {
  jint mask;
  jint mode;
  bool append;
  bool overwrite;
  jshort replication;
  jlong blockSize;
  bool createParent;
};

// The file at `name`, made in its directory, which is resolved, or made with its missing parents,
// afresh after a stale answer: once for the walk and once for the create request.
int CreateAt(JNIEnv* env, VekClient* client, const char* name, const CreateArgs& a,
             jobject userInfo, InodeRef* inode, std::string* trailPath) {
  VekClntFileAttr fattr;
  fattr.mask = a.mask;
  fattr.mode = a.mode;
  fattr.replication = a.replication;
  fattr.chunkSize = static_cast<uint64_t>(a.blockSize);
  fattr.keytype = 0;
  const char* const end = std::strrchr(name, '/');
  JniLongTrace(TraceLevel::Debug, "start = %s, end = %s", name, end != nullptr ? end : "(nil)");
  // Java passes absolute paths; one without a name after its last "/" names no file to make.
  const PathCursor at(client, name);
  if (!at.NamesAnEntry()) return EINVAL;
  if (const int err = SetThreadUser(env, client, userInfo)) return Positive(err);

  const std::string parent(at.parent());
  // The file's path is stored only if nothing was forgotten since the traversal to its parent
  // began.
  CacheForgets asked{};
  const MkdirOptions walk = {.mask = a.mask,
                             .mode = a.mode,
                             .compress = true,
                             .chunkSize = static_cast<uint64_t>(a.blockSize),
                             .trailpath = trailPath,
                             .asked = &asked};
  bool removedParentStaleEntry = false;
  bool removedStaleEntry = false;
  for (;;) {
    JniLongTrace(TraceLevel::Debug, "parent = %s, end = %s", parent.c_str(), end);
    trailPath->clear();
    Fid parentFid;
    int err = Positive(client->TraverseAndCreateDirs(parent, {}, walk, &parentFid, a.createParent));
    if (err != 0) {
      if (StaleOrGone(err) && !removedParentStaleEntry) {
        client->DeletePathFromCache(parent);
        removedParentStaleEntry = true;
        continue;
      }
      if (err == EACCES || Expected(err)) {
        VEKT_TRACE(JniCommon, Debug, "create failed, parent mkdir error = %lld",
                   static_cast<long long>(err));
      } else {
        VEKT_TRACE(JniCommon, Err, "create failed, parent mkdir error = %lld",
                   static_cast<long long>(err));
      }
      // The trail path then names the file itself in the other cluster.
      if (err == kCrossClusterPath && !trailPath->empty()) trailPath->append(end);
      return err;
    }

    VekClntFileAttr respFattr;
    err = Positive(client->Create(parentFid, at.leaf(), fattr, inode,
                                  {.path = name, .respFattr = &respFattr, .asked = asked}));
    if (err == 0) {
      JniLongTrace(TraceLevel::Debug, "<ZazeRavent::create %s, inode %p", name,
                   static_cast<const void*>(inode->get()));
      return 0;
    }
    if (err == EEXIST && *inode && respFattr.isRegular() && (a.append || a.overwrite)) {
      if (!a.overwrite) return EEXIST;
      // A file that kept its old bytes must not go back as if it were empty.
      err = Empty(client, **inode);
      if (err == 0) return EEXIST;
      JniLongTrace(TraceLevel::Err, "Create failed for file %s, truncate error %s(%d)", name,
                   STRERROR(err), err);
      (void)client->Close(std::move(*inode), /*flush=*/true);
      return err;
    }
    if (err == EEXIST || err == EISDIR) {
      JniLongTrace(TraceLevel::Err, "Create failed for file %s, it already exists %s", name,
                   err == EISDIR || respFattr.isDirectory() ? "as a directory" : "");
      if (*inode) (void)client->Close(std::move(*inode), /*flush=*/true);
      return EEXIST;
    }
    if (StaleOrGone(err) && !removedStaleEntry) {
      client->DeletePathFromCache(parent);
      removedStaleEntry = true;
      continue;
    }
    return err;
  }
}

jlong Create(JNIEnv* env, jlong cptr, jstring path, const CreateArgs& args, jobject errorValue,
             jobject userInfo) {
  const UtfChars chars(env, path);
  if (Read(env, chars) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "Create failed, could not get path name");
    FillErrorAndTrailPath(env, EINVAL, errorValue);
    return 0;
  }
  const char* const name = chars.get();
  JniLongTrace(TraceLevel::Debug, " -- Enter JNI Create -- %s", name);
  VekClient* const client = ClientOf(cptr);
  InodeRef inode;
  std::string trailPath;
  int err = 0;
  if (name[0] == '\0') {
    VEKT_TRACE(JniCommon, Err, "Create failed, invalid path, NULL string");
    err = EINVAL;
  } else if (client == nullptr) {
    err = EINVAL;
  } else {
    err = CreateAt(env, client, name, args, userInfo, &inode, &trailPath);
  }
  FillErrorAndTrailPath(env, err, errorValue, trailPath);
  JniLongTrace(TraceLevel::Debug, " -- Exit JNI Create -- %s", name);
  return Handle(std::move(inode));
}

// What tells the natives by fid apart: their words and what they make last.
struct FidFamily {
  const char* word;
  const char* emptyName;    // Ends the refusal of an empty name.
  const char* enterFormat;  // With the parent fid text and the name.
  bool file;                // The last component is a regular file, else a directory.
};

constexpr FidFamily kCreateFid = {"createFid", "invalid file, file name length of 0",
                                  " -- Enter JNI createFid -- parent fid = %s, file = %s", true};
constexpr FidFamily kMkdirsFid = {"mkdirsFid", "invalid directory, directory name length of 0",
                                  " -- Enter JNI mkdirsFid -- parent fid = %s, dir = %s", false};

// Makes, or finds, one directory of the walk below `*dir`, which then names it. A name taken by
// something that is no directory leaves nothing to go on in.
int StepInto(VekClient* client, std::string_view name, const MkdirOptions& options, Fid* dir) {
  Fid child;
  const int err = Positive(client->Mkdir(*dir, name, options, &child));
  if (err != 0 && err != EEXIST) return err;
  if (child.cid == 0) return ENOTDIR;
  *dir = child;
  return 0;
}

struct FidArgs {
  jint mask;
  jint mode;
  bool compress;
  jlong chunkSize;
  bool overwrite;
};

// The names of `path` below `*dir`, each made in the one before: all as directories, or all but
// the last, which becomes a regular file held in `*inode`. `*dir` ends at the last directory.
int MakeBelow(VekClient* client, const FidFamily& family, std::string_view path, const FidArgs& a,
              Fid* dir, InodeRef* inode, const char* pfidText, const char* nameText) {
  const MkdirOptions options = {.mask = a.mask,
                                .mode = a.mode,
                                .compress = a.compress,
                                .chunkSize = static_cast<uint64_t>(a.chunkSize)};
  for (;;) {
    const size_t slash = path.find('/');
    if (slash == std::string_view::npos && family.file) break;
    if (const int err = StepInto(client, path.substr(0, slash), options, dir)) return err;
    if (slash == std::string_view::npos || slash + 1 == path.size()) return 0;
    path.remove_prefix(slash + 1);
  }
  VekClntFileAttr fattr;
  fattr.chunkSize = static_cast<uint64_t>(a.chunkSize);
  fattr.mode = a.mode;
  fattr.keytype = 0;
  fattr.mask = a.mask;
  VekClntFileAttr respFattr;
  int err = Positive(client->Create(*dir, path, fattr, inode, {.respFattr = &respFattr}));
  if (err == EISDIR) err = EEXIST;
  if (err == EEXIST && a.overwrite && *inode && respFattr.isRegular()) {
    err = Empty(client, **inode);
    if (err != 0) {
      JniLongTrace(TraceLevel::Err,
                   "createFid: file with pfid %s and name %s already exists, truncate failed",
                   pfidText, nameText);
    }
  }
  return err;
}

// The common course of the three: both texts read first, the refusals, the caller's user, the
// parent's fid, then the walk. Errors go to the error field alone.
int RunByFid(JNIEnv* env, const FidFamily& family, jlong clntPtr, const UtfChars& parentText,
             const UtfChars& nameText, const FidArgs& args, jobject userInfo, Fid* dir,
             InodeRef* inode) {
  const char* const pfid = parentText.get();
  const char* const name = nameText.get();
  VekClient* const client = ClientOf(clntPtr);
  if (pfid[0] == '\0') {
    VEKT_TRACE(JniCommon, Err, "%s failed, invalid fid, FID name length of 0", family.word);
    return EINVAL;
  }
  if (name[0] == '\0') {
    VEKT_TRACE(JniCommon, Err, "%s failed, %s", family.word, family.emptyName);
    return EINVAL;
  }
  JniLongTrace(TraceLevel::Debug, family.enterFormat, pfid, name);
  if (client == nullptr) return EINVAL;
  // A name that ends in "/" would make its directories and then no file.
  if (family.file && std::string_view(name).back() == '/') return EINVAL;
  if (const int err = SetThreadUser(env, client, userInfo)) return Positive(err);
  FidMsg msg;
  if (const int err = createFidFromStr(pfid, &msg)) return Positive(err);
  *dir = Fid(msg);
  return MakeBelow(client, family, name, args, dir, inode, pfid, name);
}

jlong CreateFid(JNIEnv* env, jlong clntPtr, jstring pfidname, jstring filename, const FidArgs& args,
                jobject errorValue, jobject userInfo) {
  const FidFamily& family = kCreateFid;
  const UtfChars parentText(env, pfidname);
  const UtfChars nameText(env, filename);
  if (Read(env, parentText) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "createFid failed, could not extract parent fid");
    SetErrorField(env, errorValue, EINVAL);
    return 0;
  }
  if (Read(env, nameText) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "createFid failed, could not extract filename");
    SetErrorField(env, errorValue, EINVAL);
    return 0;
  }
  Fid dir;
  InodeRef inode;
  const int err =
      RunByFid(env, family, clntPtr, parentText, nameText, args, userInfo, &dir, &inode);
  if (err != 0) {
    SetErrorField(env, errorValue, err);
    JniLongTrace(TraceLevel::Err, "createFid failed for pfid %s, file %s", parentText.get(),
                 nameText.get());
    if (inode) (void)ClientOf(clntPtr)->Close(std::move(inode), /*flush=*/true);
  }
  JniLongTrace(TraceLevel::Debug,
               "-- Exit JNI createFid -- parent fid %s, file %s, inode %p, err %d",
               parentText.get(), nameText.get(), static_cast<const void*>(inode.get()), err);
  return Handle(std::move(inode));
}

jstring MkdirsFid(JNIEnv* env, jlong clntPtr, jstring pfidname, jstring dirname,
                  const FidArgs& args, jobject errorValue, jobject userInfo) {
  const UtfChars parentText(env, pfidname);
  const UtfChars nameText(env, dirname);
  if (Read(env, parentText) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "mkdirsFid failed, could not extract parent fid");
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  if (Read(env, nameText) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "mkdirsFid failed, could not extract dirname");
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  Fid dir;
  InodeRef none;
  const int err =
      RunByFid(env, kMkdirsFid, clntPtr, parentText, nameText, args, userInfo, &dir, &none);
  jstring result = nullptr;
  if (err == 0) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u", dir.cid, dir.cinum, dir.uniq);
    result = env->NewStringUTF(text);
    if (result == nullptr) env->ExceptionClear();
  } else {
    if (Expected(err)) {
      VEKT_TRACE(JniCommon, Debug, "mkdirsFid failed for fid %s, dir %s, error %lld",
                 parentText.get(), nameText.get(), static_cast<long long>(err));
    } else {
      VEKT_TRACE(JniCommon, Err, "mkdirsFid failed for fid %s, dir %s, error %lld",
                 parentText.get(), nameText.get(), static_cast<long long>(err));
    }
    SetErrorField(env, errorValue, err);
  }
  JniLongTrace(TraceLevel::Debug, "-- Exit JNI mkdirsFid -- parent fid %s, dir %s, err %d",
               parentText.get(), nameText.get(), err);
  return result;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// The file's handle, also with 17 in the error object when an existing regular file is handed
// back for appending or emptied for overwriting; 0 on failure. `create` changes nothing.
JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_ZazeRavent_create(
    JNIEnv* env, jobject, jlong cptr, jstring path, jint mask, jint mode, jboolean, jboolean append,
    jboolean overwrite, jshort replication, jlong blockSize, jboolean createParent,
    jobject errorValue, jobject userInfo) {
  const CreateArgs args = {mask,        mode,      append == JNI_TRUE,      overwrite == JNI_TRUE,
                           replication, blockSize, createParent == JNI_TRUE};
  return kEntry.Run([&] { return Create(env, cptr, path, args, errorValue, userInfo); });
}

// With `overwrite` an existing regular file is emptied and handed back, with nothing in the
// error object.
JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_ZazeRavent_createFid2(
    JNIEnv* env, jobject, jlong clntPtr, jstring pfidname, jstring filename, jint mask, jint mode,
    jlong chunkSize, jboolean overwrite, jobject errorValue, jobject userInfo) {
  const FidArgs args = {mask, mode, true, chunkSize, overwrite == JNI_TRUE};
  return kEntry.Run(
      [&] { return CreateFid(env, clntPtr, pfidname, filename, args, errorValue, userInfo); });
}

JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_ZazeRavent_createFid(
    JNIEnv* env, jobject, jlong clntPtr, jstring pfidname, jstring filename, jint mask, jint mode,
    jlong chunkSize, jobject errorValue, jobject userInfo) {
  const FidArgs args = {mask, mode, true, chunkSize, false};
  return kEntry.Run(
      [&] { return CreateFid(env, clntPtr, pfidname, filename, args, errorValue, userInfo); });
}

// The fid text of the last directory, made or found.
JNIEXPORT jstring JNICALL Java_com_vekt_fs_jni_ZazeRavent_mkdirsFid(
    JNIEnv* env, jobject, jlong clntPtr, jstring pfidname, jstring dirname, jint mask, jint mode,
    jboolean compress, jlong chunkSize, jobject errorValue, jobject userInfo) {
  const FidArgs args = {mask, mode, compress == JNI_TRUE, chunkSize, false};
  return kEntry.Run(
      [&] { return MkdirsFid(env, clntPtr, pfidname, dirname, args, errorValue, userInfo); });
}

}  // extern "C"
