// Reading, storing and removing the access control expressions of a file.
#include "api/hdfs/ace_target.h"
#include "api/hdfs/entry.h"
#include "client/paths/xattr_by_path.h"
#include "client/vek_client.h"
#include "file/path/path_text.h"
#include "proto/fileserver.pb.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

namespace {

constexpr Entry kNumbered = {Module::LibHdfsApi, Convention::kErrorNumber,
                             /*badHandleIsEbadf=*/true};

// Traces a bad argument, and is the result of a function that returns its error number.
#define REFUSE_ACES(text) (VEKT_REFUSE(kNumbered, text), EINVAL)

// Stores one value on an object, and perhaps on all that is below it.
class AceWriter {
 public:
  // The value is serialized once, and the same bytes go to each object that the walk reaches.
  AceWriter(const FileACEs& face, bool recursive)
      : value_(face.SerializeAsString()), numAces_(face.aces_size()), recursive_(recursive) {}

  // Stores on the object first, then calls itself through WriteChildren for each entry of a
  // directory. The children are written after Resolve has returned, outside the request, because
  // the request may be run twice.
  int Write(VekClient* client, const std::string& path, int symLinkHeight, bool isNamed) const {
    VEKT_TRACE(LibHdfsApi, Debug, "setace %s xvalLen %d numAces %d", path, value_.size(), numAces_);
    AceTarget target(client, path, AceTarget::kSet, symLinkHeight);
    DirRecords children;
    int err = target.Resolve([&] {
      // A second run after a stale cache entry must not add to the names that the first one
      // listed.
      children.clear();
      if (const int storeErr = Store(target)) return storeErr;
      // A link further down may lead back up.
      const bool descend = recursive_ && (isNamed || target.linkText().empty());
      return descend && target.attr().isDirectory() ? List(target, &children) : 0;
    });
    if (err == 0) err = WriteChildren(target.at(), children);
    if (err != 0 && !target.linkText().empty()) {
      VEKT_TRACE(LibHdfsApi, Err, "Returned error from recursive call: %d link_path: %s", err,
                 target.linkText());
    }
    return err;
  }

 private:
  // Objects other than regular files and directories are refused with EINVAL before anything is
  // sent.
  int Store(const AceTarget& target) const {
    if (!target.canHaveAces()) return EINVAL;
    const int err = target.at()->SetXAttr(target.fid(), kAceAttribute, value_);
    if (err == 0) {
      target.at().Purge();
    } else if (err == ENOSYS) {
      VEKT_TRACE(LibHdfsApi, Err,
                 "FileAce feature is not supported. Please enable ZIVU feature - "
                 "\"fsrv.feature.fileace.support\"");
    } else {
      VEKT_TRACE(LibHdfsApi, Debug, "setace: setxattr failed for file %s, %s(%lld)",
                 target.at().path(), STRERROR(err), err);
    }
    return err;
  }

  // Lists under the path reached after links were followed, not the one the caller gave.
  static int List(const AceTarget& directory, DirRecords* children) {
    const PathCursor& at = directory.at();
    const int err = at->Readdir(directory.fid(), at.path(), children, {.dontCacheFids = true});
    if (err != 0) {
      VEKT_TRACE(LibHdfsApi, Err, "readdir failed for dir %s, error = %s(%lld)", at.path(),
                 STRERROR(err), err);
    }
    return err;
  }

  // The first error ends the walk. Objects written before it keep their new value.
  int WriteChildren(const PathCursor& directory, const DirRecords& children) const {
    for (const auto& child : children) {
      // Following a link may have changed both the path and the client, so the children are
      // addressed through the resolved directory.
      const std::string path = JoinPath(directory.path(), child->name);
      // Each child starts again at height 0, so links followed on the way to the directory do not
      // use up its allowance.
      if (const int err = Write(directory.client(), path, 0, /*isNamed=*/false)) {
        VEKT_TRACE(LibHdfsApi, Err, "setAce: failed for path: %s with error: %d", directory.path(),
                   err);
        return err;
      }
    }
    return 0;
  }

  const std::string value_;
  const int numAces_;
  const bool recursive_;
};

}  // namespace

// Fetches the stored message from the object that Resolve finds and has fillGetAces turn it into
// the caller's record. An object without expressions gives 0 and leaves the buffer and the record
// untouched.
int getAces(VekClient* clnt, const char* path, char* aceBuf, int bufLen, hdfsFileAces* faces,
            int symLinkHeight) {
  return kNumbered.Run([&] {
    AceTarget target(clnt, path, AceTarget::kGet, symLinkHeight);
    GetXAttrResponse reply;
    if (const int err = target.Resolve([&] {
          // The attributes already tell that there is nothing to fetch, which saves a call. The
          // check after Resolve tells this case from a real reply.
          if (!target.attr().hasAce) return 0;
          return target.at()->GetXAttr(target.fid(), kAceAttribute, &reply);
        })) {
      // Resolve has already traced a failure to find the object, so only the request's own failure
      // is traced here.
      if (target.requestFailed()) {
        VEKT_TRACE(LibHdfsApi, Debug, "getace: getxattr failed for file %s, %s(%lld)",
                   target.at().path(), STRERROR(err), err);
      }
      return AlsoInErrno(err);
    }
    if (!target.attr().hasAce) {
      VEKT_TRACE(LibHdfsApi, Debug, "Don't have aces");
      return 0;
    }
    FileACEs faceCurrent;
    // Bytes that are not a valid message are reported as EIO, before the record is touched.
    if (!faceCurrent.ParseFromString(reply.value())) {
      VEKT_TRACE(LibHdfsApi, Err, "getace failed, FileACEs could not be parsed");
      return AlsoInErrno(EIO);
    }
    const int err = fillGetAces(faceCurrent, aceBuf, bufLen, faces);
    if (err != 0) VEKT_TRACE(LibHdfsApi, Err, "Failed to fillGetAces");
    return AlsoInErrno(err);
  });
}

// Checks the arguments that getAces relies on, then starts with no links counted.
int hdfsGetAces(hdfsFS fs, const char* path, char* aceBuf, int bufLen, hdfsFileAces* faces) {
  return kNumbered.WithClient(fs, [&](VekClient* client) {
    if (IsNullOrEmpty(path)) return REFUSE_ACES("Inavlid path");
    if (faces == nullptr) return REFUSE_ACES("File aces are NULL");
    if (aceBuf == nullptr || bufLen <= 0) return REFUSE_ACES("Invalid buffer");
    return getAces(client, path, aceBuf, bufLen, faces, 0);
  });
}

// Stores face as it stands, without merging in what the file already has; hdfsSetAces takes that
// step itself.
int setAce(VekClient* clnt, char* path, FileACEs& face, int /*isSet*/, int isRecursive,
           char* /*hintAcePath*/, bool /*noinherit*/, bool /*preserveModeBits*/,
           int symLinkHeight) {
  return kNumbered.Run([&] {
    // The writer serializes face now, so the value does not change during a recursive walk.
    const AceWriter writer(face, isRecursive != 0);
    return AlsoInErrno(writer.Write(clnt, path, symLinkHeight, /*isNamed=*/true));
  });
}

int hdfsSetAces(hdfsFS fs, const char* path, hdfsFileAces* faces, int isSet, int isRecursive) {
  // The error number is both returned and left in errno, which becomes 0 on success.
  return errno = kNumbered.WithClient(fs, [&](VekClient* client) {
    if (IsNullOrEmpty(path)) return REFUSE_ACES("Inavlid path");
    if (faces == nullptr) return REFUSE_ACES("Ace list is NULL");
    FileACEs faceIn;
    if (const int err = fillSetAces(&faceIn, faces)) {
      VEKT_TRACE(LibHdfsApi, Err, "Filling aces failed");
      return err;
    }
    // With isSet at 0 the file's current expressions are merged in first; otherwise the given ones
    // replace them. Only the named path is read for this, so a recursive call stores that one
    // merged result on everything below it.
    if (isSet == 0) {
      if (const int err = MergeCurrentFileAces(client, path, &faceIn, /*followLink=*/true)) {
        return err;
      }
    }
    return AceWriter(AcesToStore(faceIn), isRecursive != 0)
        .Write(client, path, 0, /*isNamed=*/true);
  });
}

// Removes the attribute from the object at the end of the links. Nothing checks hasAce first, so
// the removal is requested even where the attributes show no expressions.
int delAce(VekClient* clnt, const char* path, int symLinkHeight) {
  return kHdfs.Run([&] {
    AceTarget target(clnt, path, AceTarget::kDelete, symLinkHeight);
    const int err = target.Resolve([&] {
      return target.canHaveAces() ? target.at()->RemoveXAttr(target.fid(), kAceAttribute) : EINVAL;
    });
    return ZeroOrFail(err);
  });
}

int hdfsDeleteAces(hdfsFS fs, const char* path) {
  return kHdfsEbadf.WithClient(fs, [&](VekClient* client) -> int {
    if (IsNullOrEmpty(path)) return VEKT_REFUSE(kHdfs, "Inavlid path");
    return delAce(client, path, 0);
  });
}
