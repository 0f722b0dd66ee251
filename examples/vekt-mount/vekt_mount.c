/* vekt-mount: serves the first cluster of $VEKT_HOME's cluster list at a mount point, through the
 * kernel's FUSE interface, by the library's fid-based entry points.
 *
 *   vekt-mount [--async] [-o OPTIONS] MOUNTPOINT
 *
 * It stays in the foreground until it is unmounted or interrupted. The kernel caches nothing: every
 * request reaches the cluster, as the caller who made it.
 *
 * With --async the requests that have an entry point which never blocks are started there and
 * answered from its callback, on the library's threads; the others (mknod, fsync) are served as
 * without it. */
#define FUSE_USE_VERSION 35
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#include <vekt/fuse.h>
#include <vekt/fuse_async.h>

#define PAGE 8192
#define SPECIAL_UNIQ 0xC0FFEEu
#define MAX_IOV (1 + (1 << 20) / PAGE + 1)

static hdfsFS g_fs;
static bool g_async;

/* ---- Inode numbers: the kernel's numbers for fids, and the parent of each special entry. ---- */

struct node {
  FuseFid fid;
  FuseFid parent;
};
static struct node* g_nodes; /* Index: the inode number. 0 is unused. */
static size_t g_numNodes, g_roomNodes;
static fuse_ino_t* g_byFid; /* Open addressing, 0 for empty. */
static size_t g_roomByFid;
static pthread_mutex_t g_nodesLock = PTHREAD_MUTEX_INITIALIZER;

static size_t FidHash(const FuseFid* f) {
  uint64_t h = ((uint64_t)f->cid << 32 | f->cinum) * 0x9e3779b97f4a7c15ull + f->uniq;
  return (size_t)(h ^ (h >> 29));
}

static bool SameFid(const FuseFid* a, const FuseFid* b) {
  return a->cid == b->cid && a->cinum == b->cinum && a->uniq == b->uniq;
}

static void Rehash(void) {
  free(g_byFid);
  g_roomByFid = g_roomByFid == 0 ? 1024 : g_roomByFid * 2;
  g_byFid = calloc(g_roomByFid, sizeof(fuse_ino_t));
  for (size_t ino = 1; ino < g_numNodes; ++ino) {
    size_t slot = FidHash(&g_nodes[ino].fid) & (g_roomByFid - 1);
    while (g_byFid[slot] != 0) slot = (slot + 1) & (g_roomByFid - 1);
    g_byFid[slot] = ino;
  }
}

/* The inode number of `fid`, made on first sight. */
static fuse_ino_t InodeOf(const FuseFid* fid, const FuseFid* parent) {
  pthread_mutex_lock(&g_nodesLock);
  if (g_roomByFid == 0) Rehash();
  size_t slot = FidHash(fid) & (g_roomByFid - 1);
  for (; g_byFid[slot] != 0; slot = (slot + 1) & (g_roomByFid - 1)) {
    if (SameFid(&g_nodes[g_byFid[slot]].fid, fid)) {
      const fuse_ino_t ino = g_byFid[slot];
      pthread_mutex_unlock(&g_nodesLock);
      return ino;
    }
  }
  if (g_numNodes == 0) g_numNodes = 1;
  if (g_numNodes >= g_roomNodes) {
    g_roomNodes = g_roomNodes == 0 ? 1024 : g_roomNodes * 2;
    g_nodes = realloc(g_nodes, g_roomNodes * sizeof(*g_nodes));
  }
  const fuse_ino_t ino = g_numNodes++;
  g_nodes[ino].fid = *fid;
  g_nodes[ino].parent = parent != NULL ? *parent : (FuseFid){0, 0, 0};
  if (g_numNodes * 2 > g_roomByFid) {
    Rehash();
  } else {
    g_byFid[slot] = ino;
  }
  pthread_mutex_unlock(&g_nodesLock);
  return ino;
}

static bool FidOf(fuse_ino_t ino, FuseFid* fid, FuseFid* parent) {
  pthread_mutex_lock(&g_nodesLock);
  const bool known = ino > 0 && ino < g_numNodes;
  if (known) {
    *fid = g_nodes[ino].fid;
    if (parent != NULL) *parent = g_nodes[ino].parent;
  }
  pthread_mutex_unlock(&g_nodesLock);
  return known;
}

/* ---- What every request does first ---------------------------------------------------------- */

/* Acts as the caller, and finds the fid of `ino`. False after replying with an error. */
static bool Begin(fuse_req_t req, fuse_ino_t ino, FuseFid* fid) {
  const struct fuse_ctx* ctx = fuse_req_ctx(req);
  if (fusePopulateUserInfo(g_fs, ctx->uid, ctx->gid, 0) != 0) {
    fuse_reply_err(req, EIO);
    return false;
  }
  if (fid != NULL && !FidOf(ino, fid, NULL)) {
    fuse_reply_err(req, ESTALE);
    return false;
  }
  return true;
}

/* The result conventions differ: this turns -1 with errno, or an error number, into an errno. */
static int ErrorOf(int result) { return result == -1 ? (errno != 0 ? errno : EIO) : result; }

static void ReplyEntry(fuse_req_t req, const FuseFid* fid, const FuseFid* parent,
                       const FuseFileAttr* attr) {
  struct fuse_entry_param e;
  memset(&e, 0, sizeof(e));
  e.ino = InodeOf(fid, fid->uniq == SPECIAL_UNIQ ? parent : NULL);
  e.attr = attr->stbuf;
  e.attr.st_ino = e.ino;
  fuse_reply_entry(req, &e);
}

static int Attributes(fuse_ino_t ino, FuseFileAttr* attr) {
  FuseFid fid, parent;
  if (!FidOf(ino, &fid, &parent)) return ESTALE;
  memset(attr, 0, sizeof(*attr));
  if (fid.uniq == SPECIAL_UNIQ) return special_getattr_ll(g_fs, &parent, fid, attr);
  errno = 0;
  return getattr_ll(g_fs, &fid, attr, NULL, DEFAULT) == 0 ? 0 : ErrorOf(-1);
}

/* ---- Operations --------------------------------------------------------------------------------
 */

static void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  FuseFid pfid, child;
  FuseFileAttr attr;
  if (!Begin(req, parent, &pfid)) return;
  memset(&attr, 0, sizeof(attr));
  const int err = lookup_ll(g_fs, &pfid, name, &child, &attr);
  if (err != 0) {
    fuse_reply_err(req, err);
  } else {
    ReplyEntry(req, &child, &pfid, &attr);
  }
}

static void Getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)fi;
  FuseFileAttr attr;
  if (!Begin(req, ino, NULL)) return;
  const int err = Attributes(ino, &attr);
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  attr.stbuf.st_ino = ino;
  fuse_reply_attr(req, &attr.stbuf, 0);
}

/* ---- Changing attributes ----------------------------------------------------------------------
 * A write or a truncation by someone who may write a set-id file but does not own it has the kernel
 * clear the bits with a mode change as the writer, which the cluster allows only the owner, unless
 * it comes with the server's times, as the library's own clearing at a write does. The kernel's
 * request looks like a chmod(2) that clears set-id bits; letting any writer make that grants
 * nothing, since any write of theirs clears them too. */

#define SET_ID_BITS (S_ISUID | S_ISGID)

/* Whether ToMask needs the file's current attributes. */
static bool NeedsCurrent(int to_set) {
  return (to_set & (FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MODE)) != 0;
}

/* The mask of what the kernel asks, with *in holding the values. `cur` holds the file's attributes
 * when NeedsCurrent. "Now" for the modification time is the server's clock, which anyone who may
 * write the file may ask for; a time of one's own choosing only the owner may set. The request has
 * no way to ask for the server's clock for the access time, so "now" for it is this host's clock,
 * set for the owner (and root), and left as it is for anyone else. */
static int ToMask(int to_set, const FuseFileAttr* cur, uid_t caller, FuseFileAttr* in) {
  int mask = 0;
  if (to_set & FUSE_SET_ATTR_MODE) {
    mask |= SAModeBit;
    const mode_t had = cur->stbuf.st_mode & 07777, asked = in->stbuf.st_mode & 07777;
    const bool clearsSetId = asked != had &&
                             (asked & ~(mode_t)SET_ID_BITS) == (had & ~(mode_t)SET_ID_BITS) &&
                             (asked & ~had) == 0;
    if (clearsSetId) mask |= SAServerCtimeBit;
  }
  if (to_set & FUSE_SET_ATTR_UID) mask |= SAUserBit;
  if (to_set & FUSE_SET_ATTR_GID) mask |= SAGroupBit;
  if (to_set & FUSE_SET_ATTR_SIZE) mask |= SATruncateBit;
  /* The kernel marks "now" with both bits. */
  if (to_set & FUSE_SET_ATTR_ATIME_NOW) {
    if (caller == 0 || cur->stbuf.st_uid == caller) {
      mask |= SAAtimeBit;
      clock_gettime(CLOCK_REALTIME, &in->stbuf.st_atim);
    }
  } else if (to_set & FUSE_SET_ATTR_ATIME) {
    mask |= SAAtimeBit;
  }
  if (to_set & FUSE_SET_ATTR_MTIME_NOW) {
    mask |= SAServerMtimeBit;
  } else if (to_set & FUSE_SET_ATTR_MTIME) {
    mask |= SAMtimeBit;
  }
  return mask;
}

static void Setattr(fuse_req_t req, fuse_ino_t ino, struct stat* st, int to_set,
                    struct fuse_file_info* fi) {
  (void)fi;
  FuseFid fid;
  if (!Begin(req, ino, &fid)) return;
  FuseFileAttr in, out, cur;
  memset(&in, 0, sizeof(in));
  in.stbuf = *st;
  if (NeedsCurrent(to_set)) {
    const int err = Attributes(ino, &cur);
    if (err != 0) {
      fuse_reply_err(req, err);
      return;
    }
  }
  const int mask = ToMask(to_set, NeedsCurrent(to_set) ? &cur : NULL, fuse_req_ctx(req)->uid, &in);
  if (setattr_ll(g_fs, &fid, mask, &in, 0, &out, false) != 0) {
    fuse_reply_err(req, ErrorOf(-1));
    return;
  }
  out.stbuf.st_ino = ino;
  fuse_reply_attr(req, &out.stbuf, 0);
}

static void Readlink(fuse_req_t req, fuse_ino_t ino) {
  FuseFid fid;
  if (!Begin(req, ino, &fid)) return;
  const char* text = readlink_ll(g_fs, &fid);
  if (text == NULL) {
    fuse_reply_err(req, ErrorOf(-1));
    return;
  }
  fuse_reply_readlink(req, text);
  free((char*)text);
}

static void Mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  FuseFid pfid, child;
  FuseFileAttr attr;
  if (!Begin(req, parent, &pfid)) return;
  /* A FIFO, socket or device needs its number passed, even a number of 0. */
  const int err = create_ll(g_fs, &pfid, name, O_EXCL, fuse_req_ctx(req)->umask, mode, NULL, &rdev,
                            &child, &attr);
  if (err != 0) {
    fuse_reply_err(req, err);
  } else {
    ReplyEntry(req, &child, &pfid, &attr);
  }
}

static void Mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  FuseFid pfid, child;
  FuseFileAttr attr;
  if (!Begin(req, parent, &pfid)) return;
  /* Here the mask selects attributes; the umask is applied to the mode beforehand. */
  if (mkdir_ll(g_fs, &pfid, name, 0, mode & ~fuse_req_ctx(req)->umask & 07777, false, &child,
               &attr) != 0) {
    fuse_reply_err(req, ErrorOf(-1));
  } else {
    ReplyEntry(req, &child, &pfid, &attr);
  }
}

static void Remove(fuse_req_t req, fuse_ino_t parent, const char* name) {
  FuseFid pfid, child;
  if (!Begin(req, parent, &pfid)) return;
  int err = lookup_ll(g_fs, &pfid, name, &child, NULL);
  if (err == 0) err = ErrorOf(remove_ll(g_fs, &pfid, name, &child, false, false));
  fuse_reply_err(req, err);
}

static void Symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  FuseFid pfid, child;
  FuseFileAttr attr;
  if (!Begin(req, parent, &pfid)) return;
  const int err = ErrorOf(symlink_ll(g_fs, target, &pfid, name, 0, &child, &attr));
  if (err != 0) {
    fuse_reply_err(req, err);
  } else {
    ReplyEntry(req, &child, &pfid, &attr);
  }
}

static void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                   const char* newname, unsigned int flags) {
  FuseFid from, to;
  if (!Begin(req, parent, &from)) return;
  if (!FidOf(newparent, &to, NULL)) {
    fuse_reply_err(req, ESTALE);
    return;
  }
  fuse_reply_err(req, flags != 0 ? EINVAL : rename_ll(g_fs, &from, name, &to, newname));
}

static void Link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  FuseFid fid, pfid;
  FuseFileAttr attr;
  if (!Begin(req, ino, &fid)) return;
  if (!FidOf(newparent, &pfid, NULL)) {
    fuse_reply_err(req, ESTALE);
    return;
  }
  if (link_ll(g_fs, &fid, &pfid, newname, &attr) != 0) {
    fuse_reply_err(req, ErrorOf(-1));
  } else {
    ReplyEntry(req, &fid, &pfid, &attr);
  }
}

static int AccessMask(int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY:
      return W_OK;
    case O_RDWR:
      return R_OK | W_OK;
    default:
      return R_OK;
  }
}

/* ---- Open files: those the kernel holds, which a stop closes, with what they buffered. ------- */

static hdfsFile* g_open;
static size_t g_numOpen, g_roomOpen;
static pthread_mutex_t g_openLock = PTHREAD_MUTEX_INITIALIZER;

/* Without the memory to note it, the file still serves; only a stop may not send what it holds,
 * which is said. */
static void NoteOpen(hdfsFile file) {
  pthread_mutex_lock(&g_openLock);
  if (g_numOpen == g_roomOpen) {
    const size_t room = g_roomOpen == 0 ? 64 : 2 * g_roomOpen;
    hdfsFile* grown = realloc(g_open, room * sizeof(*grown));
    if (grown == NULL) {
      pthread_mutex_unlock(&g_openLock);
      fprintf(stderr, "vekt-mount: no memory to note an open file, which a stop will not close\n");
      return;
    }
    g_open = grown;
    g_roomOpen = room;
  }
  g_open[g_numOpen++] = file;
  pthread_mutex_unlock(&g_openLock);
}

static void NoteClosed(hdfsFile file) {
  pthread_mutex_lock(&g_openLock);
  for (size_t i = 0; i < g_numOpen; ++i) {
    if (g_open[i] == file) {
      g_open[i] = g_open[--g_numOpen];
      break;
    }
  }
  pthread_mutex_unlock(&g_openLock);
}

/* Once no request is under way: sends what each file still open buffered, and closes it. A write
 * was answered once it was buffered, so this keeps what the writers were told was written. The
 * number of files that failed. */
static int CloseOpenFiles(void) {
  int failed = 0;
  pthread_mutex_lock(&g_openLock);
  for (size_t i = 0; i < g_numOpen; ++i) {
    if (closefile_ll(g_fs, g_open[i], true) != 0) {
      fprintf(stderr, "vekt-mount: a file still open at the stop could not be written: %s\n",
              strerror(ErrorOf(-1)));
      ++failed;
    }
  }
  g_numOpen = 0;
  pthread_mutex_unlock(&g_openLock);
  return failed;
}

/* Opening checks nothing by itself: ask first. */
static int Allowed(FuseFid* fid, int mask, bool isDirectory) {
  int allowed = 0;
  if (mask == 0) return 0;
  if (access_ll(g_fs, fid, mask, isDirectory, &allowed) != 0) return ErrorOf(-1);
  return (allowed & mask) == mask ? 0 : EACCES;
}

static void OpenFile(fuse_req_t req, FuseFid* fid, struct fuse_file_info* fi) {
  hdfsFile file = open_ll(g_fs, fid, fi->flags, 0, NULL, NULL, NULL, NULL, 0, false);
  if (file == NULL) {
    fuse_reply_err(req, ErrorOf(-1));
    return;
  }
  NoteOpen(file);
  fi->fh = (uint64_t)(uintptr_t)file;
  fi->keep_cache = 0;
  fuse_reply_open(req, fi);
}

static void Open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  FuseFid fid;
  if (!Begin(req, ino, &fid)) return;
  const int err = Allowed(&fid, AccessMask(fi->flags), false);
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  OpenFile(req, &fid, fi);
}

static void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                   struct fuse_file_info* fi) {
  FuseFid pfid, child;
  FuseFileAttr attr;
  if (!Begin(req, parent, &pfid)) return;
  const int err = create_ll(g_fs, &pfid, name, fi->flags, fuse_req_ctx(req)->umask,
                            (mode & 07777) | S_IFREG, NULL, NULL, &child, &attr);
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  hdfsFile file = open_ll(g_fs, &child, fi->flags, 0, NULL, NULL, NULL, NULL, 0, false);
  if (file == NULL) {
    fuse_reply_err(req, ErrorOf(-1));
    return;
  }
  NoteOpen(file);
  fi->fh = (uint64_t)(uintptr_t)file;
  struct fuse_entry_param e;
  memset(&e, 0, sizeof(e));
  e.ino = InodeOf(&child, NULL);
  e.attr = attr.stbuf;
  e.attr.st_ino = e.ino;
  fuse_reply_create(req, &e, fi);
}

static hdfsFile FileOf(struct fuse_file_info* fi) { return (hdfsFile)(uintptr_t)fi->fh; }

static void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                 struct fuse_file_info* fi) {
  (void)ino;
  if (!Begin(req, 0, NULL)) return;
  if (size > (1u << 20)) size = 1u << 20;
  /* One iovec and one page slot per page that the range touches. */
  struct iovec iov[MAX_IOV];
  void* pages[MAX_IOV];
  int count = 0, pread = 0;
  bool eof = false;
  errno = 0;
  const int n = read_ll(g_fs, FileOf(fi), iov, &count, (uint64_t)off, (uint32_t)size, &eof, pages,
                        &pread, 1, 0);
  if (n < 0) {
    fuse_reply_err(req, ErrorOf(-1));
    return;
  }
  fuse_reply_iov(req, iov, count);
  if (count > 0) release_pages(FileOf(fi), pages, count, pread);
}

static void Write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
                  struct fuse_file_info* fi) {
  (void)ino;
  if (!Begin(req, 0, NULL)) return;
  /* Cut at the 8 KiB boundaries of the file. */
  struct iovec iov[MAX_IOV];
  size_t done = 0;
  int count = 0;
  while (done < size && count < MAX_IOV) {
    const size_t room = PAGE - (size_t)((off + done) % PAGE);
    const size_t piece = size - done < room ? size - done : room;
    iov[count].iov_base = (char*)buf + done;
    iov[count].iov_len = piece;
    ++count;
    done += piece;
  }
  const tSize n = writev_ll(g_fs, FileOf(fi), iov, count, (uint64_t)off, (uint32_t)done);
  if (n < 0) {
    fuse_reply_err(req, ErrorOf(-1));
  } else {
    fuse_reply_write(req, (size_t)n);
  }
}

static void Flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)ino;
  if (!Begin(req, 0, NULL)) return;
  fuse_reply_err(req, flush_ll(g_fs, FileOf(fi), false) == 0 ? 0 : ErrorOf(-1));
}

static void Fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi) {
  (void)ino;
  (void)datasync;
  if (!Begin(req, 0, NULL)) return;
  fuse_reply_err(req, flush_ll(g_fs, FileOf(fi), true) == 0 ? 0 : ErrorOf(-1));
}

static void Release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)ino;
  if (!Begin(req, 0, NULL)) return;
  NoteClosed(FileOf(fi));
  fuse_reply_err(req, closefile_ll(g_fs, FileOf(fi), true) == 0 ? 0 : ErrorOf(-1));
}

static void Readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                    struct fuse_file_info* fi) {
  (void)fi;
  enum { kBatch = 64 };
  FuseFid dir;
  if (!Begin(req, ino, &dir)) return;
  static __thread ReadDirEntry entries[kBatch];
  FuseFid fids[kBatch];
  int aces[kBatch];
  readdir_resp_t resp;
  memset(&resp, 0, sizeof(resp));
  resp.cFid = fids;
  resp.hasAce = aces;
  int count = kBatch, err = 0;
  readdir_ll(g_fs, &dir, false, false, false, &count, &err, (uint64_t)off, true, (char*)entries,
             65536, &resp);
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  char* buf = malloc(size);
  size_t used = 0;
  for (int i = 0; i < count; ++i) {
    struct stat st = entries[i].stbuf;
    st.st_ino = InodeOf(&fids[i], NULL);
    const size_t need = fuse_add_direntry(req, buf + used, size - used, entries[i].filename, &st,
                                          (off_t)entries[i].offset);
    if (need > size - used) break; /* The next call goes on from the last entry that fitted. */
    used += need;
  }
  fuse_reply_buf(req, buf, used);
  free(buf);
}

static void ReplyStatfs(fuse_req_t req, uint64_t cap, uint64_t used) {
  struct statvfs st;
  memset(&st, 0, sizeof(st));
  st.f_bsize = st.f_frsize = 4096;
  st.f_blocks = cap / 4096;
  st.f_bfree = st.f_bavail = (cap - used) / 4096;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

static void Statfs(fuse_req_t req, fuse_ino_t ino) {
  FuseFid fid;
  if (!Begin(req, ino, &fid)) return;
  uint64_t cap = 0, used = 0;
  if (statfs_ll(g_fs, &fid, &cap, &used) != 0) {
    fuse_reply_err(req, ErrorOf(-1));
    return;
  }
  ReplyStatfs(req, cap, used);
}

static void Setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value,
                     size_t size, int flags) {
  (void)flags;
  FuseFid fid;
  if (!Begin(req, ino, &fid)) return;
  /* The cluster keeps no POSIX access lists: refusing them makes programs set the mode instead. */
  if (strncmp(name, "system.posix_acl_", 17) == 0) {
    fuse_reply_err(req, EOPNOTSUPP);
    return;
  }
  fuse_reply_err(req, setxattr_ll(g_fs, &fid, name, value, size));
}

static void ReplyValue(fuse_req_t req, int err, char* val, int len, size_t size) {
  if (err != 0) {
    fuse_reply_err(req, err);
  } else if (size == 0) {
    fuse_reply_xattr(req, (size_t)len);
  } else if ((size_t)len > size) {
    fuse_reply_err(req, ERANGE); /* The entry point reports a short buffer by the length alone. */
  } else {
    fuse_reply_buf(req, val, (size_t)len);
  }
  free(val);
}

static void Getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  FuseFid fid;
  if (!Begin(req, ino, &fid)) return;
  char* val = NULL;
  int len = 0;
  const int err = getxattr_ll(g_fs, &fid, name, &val, &len, size, false);
  ReplyValue(req, err, val, len, size);
}

static void Listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  FuseFid fid;
  if (!Begin(req, ino, &fid)) return;
  char* val = NULL;
  int len = 0;
  const int err = getxattr_ll(g_fs, &fid, NULL, &val, &len, size, true);
  ReplyValue(req, err, val, len, size);
}

static void Removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  FuseFid fid;
  if (!Begin(req, ino, &fid)) return;
  fuse_reply_err(req, removexattr_ll(g_fs, &fid, name));
}

static void Access(fuse_req_t req, fuse_ino_t ino, int mask) {
  FuseFid fid;
  FuseFileAttr attr;
  if (!Begin(req, ino, &fid)) return;
  const int err = Attributes(ino, &attr);
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  fuse_reply_err(req, Allowed(&fid, mask, S_ISDIR(attr.stbuf.st_mode)));
}

static const struct fuse_lowlevel_ops kOps = {
    .lookup = Lookup,
    .getattr = Getattr,
    .setattr = Setattr,
    .readlink = Readlink,
    .mknod = Mknod,
    .mkdir = Mkdir,
    .unlink = Remove,
    .rmdir = Remove,
    .symlink = Symlink,
    .rename = Rename,
    .link = Link,
    .open = Open,
    .read = Read,
    .write = Write,
    .flush = Flush,
    .release = Release,
    .fsync = Fsync,
    .readdir = Readdir,
    .statfs = Statfs,
    .setxattr = Setxattr,
    .getxattr = Getxattr,
    .listxattr = Listxattr,
    .removexattr = Removexattr,
    .access = Access,
    .create = Create,
};

/* ---- Asynchronous mode --------------------------------------------------------------------------
 * Each caller's credentials are made once and kept. A request's state lives in a `pending` from its
 * start to the callback that replies; names are copied, since the kernel's buffer is reused. */

struct caller {
  uid_t uid;
  gid_t gid;
  void* creds;
};
static struct caller g_callers[1024];
static size_t g_numCallers;
static pthread_mutex_t g_callersLock = PTHREAD_MUTEX_INITIALIZER;

struct waiter {
  pthread_mutex_t lock;
  pthread_cond_t done;
  bool over;
  int err;
};

static void Woken(void* arg, int err) {
  struct waiter* w = arg;
  pthread_mutex_lock(&w->lock);
  w->err = err;
  w->over = true;
  pthread_cond_signal(&w->done);
  pthread_mutex_unlock(&w->lock);
}

/* The caller's credentials; null when they cannot be made, and the operation then acts for the
 * user that Begin gave this thread. */
static void* CredsOf(fuse_req_t req) {
  const struct fuse_ctx* ctx = fuse_req_ctx(req);
  void* creds = NULL;
  pthread_mutex_lock(&g_callersLock);
  for (size_t i = 0; i < g_numCallers; ++i) {
    if (g_callers[i].uid == ctx->uid && g_callers[i].gid == ctx->gid) creds = g_callers[i].creds;
  }
  pthread_mutex_unlock(&g_callersLock);
  if (creds != NULL) return creds;
  /* Only this thread makes them, so no caller is made twice. */
  FuseCreds who = {ctx->uid, ctx->gid, 0};
  struct waiter w = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, false, 0};
  get_client_creds(g_fs, &who, &creds, Woken, &w, NULL);
  pthread_mutex_lock(&w.lock);
  while (!w.over) pthread_cond_wait(&w.done, &w.lock);
  pthread_mutex_unlock(&w.lock);
  if (w.err != 0) return NULL;
  pthread_mutex_lock(&g_callersLock);
  if (g_numCallers < sizeof(g_callers) / sizeof(g_callers[0])) {
    g_callers[g_numCallers++] = (struct caller){ctx->uid, ctx->gid, creds};
    creds = NULL;
  }
  pthread_mutex_unlock(&g_callersLock);
  if (creds != NULL) {
    clear_client_creds(g_fs, creds); /* No room to keep them: act as the thread's user. */
    return NULL;
  }
  return CredsOf(req);
}

/* Once no request is in flight: the kept credentials are the daemon's to free. */
static void ForgetCallers(void) {
  pthread_mutex_lock(&g_callersLock);
  for (size_t i = 0; i < g_numCallers; ++i) clear_client_creds(g_fs, g_callers[i].creds);
  g_numCallers = 0;
  pthread_mutex_unlock(&g_callersLock);
}

struct pending {
  fuse_req_t req;
  fuse_ino_t ino;
  FuseFid fid, parent, child;
  FuseFileAttr attr;
  FuseFileAttr in;
  char* name;
  const char* text;
  char* val;
  int len;
  size_t size;
  uint64_t cap, used;
  int mask, allowed;
  bool errnoForm; /* The entry reports -1 or 1 with errno, not the number. */
  char* newname;
  mode_t mode;
  off_t off;
  int count, err;
  ReadDirEntry* entries;
  struct iovec* iov;
  void** pages;
  bool eof;
  int pread;
  FuseFid* fids;
  int* aces;
  readdir_resp_t resp;
  hdfsFile file;
  struct fuse_file_info fi;
  void* creds;
};

/* Requests started and not yet answered: the session must outlive their replies. */
static long g_inFlight;

/* Reads that have replied but not yet given their pages back. Once the kernel has a read's data it
   may release the file at once, on the loop's thread, while this one still holds the file's pages:
   a release waits for them to be given back first. */
static int g_unreleasedReads;

/* After the reply. */
static void Finish(struct pending* p) {
  free(p->name);
  free(p->newname);
  free(p->entries);
  free(p->iov);
  free(p->pages);
  free(p->fids);
  free(p->aces);
  free(p->val);
  free(p);
  __atomic_sub_fetch(&g_inFlight, 1, __ATOMIC_SEQ_CST);
}

/* Null after replying with an error. */
static struct pending* Start(fuse_req_t req, fuse_ino_t ino, const char* name) {
  struct pending* p = calloc(1, sizeof(*p));
  if (p != NULL) __atomic_add_fetch(&g_inFlight, 1, __ATOMIC_SEQ_CST);
  if (p == NULL || (name != NULL && (p->name = strdup(name)) == NULL)) {
    fuse_reply_err(req, ENOMEM);
    if (p != NULL) Finish(p);
    return NULL;
  }
  p->req = req;
  p->ino = ino;
  p->creds = CredsOf(req);
  if (ino != 0 && !FidOf(ino, &p->fid, &p->parent)) {
    fuse_reply_err(req, ESTALE);
    Finish(p);
    return NULL;
  }
  return p;
}

/* What the entry called back with, as an errno. */
static int ErrorIn(const struct pending* p, int err) {
  if (!p->errnoForm || (err != -1 && err != 1)) return err;
  return errno != 0 ? errno : EIO;
}

static void EntryDone(void* arg, int err) {
  struct pending* p = arg;
  err = ErrorIn(p, err);
  if (err != 0) {
    fuse_reply_err(p->req, err);
  } else {
    ReplyEntry(p->req, &p->child, &p->fid, &p->attr);
  }
  Finish(p);
}

static void AsyncLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (!Begin(req, 0, NULL)) return;
  struct pending* p = Start(req, parent, name);
  if (p == NULL) return;
  lookup_async_ll(g_fs, &p->fid, p->name, &p->child, &p->attr, p->creds, EntryDone, p, NULL);
}

static void AttrDone(void* arg, int err) {
  struct pending* p = arg;
  err = ErrorIn(p, err);
  if (err != 0) {
    fuse_reply_err(p->req, err);
  } else {
    p->attr.stbuf.st_ino = p->ino;
    fuse_reply_attr(p->req, &p->attr.stbuf, 0);
  }
  Finish(p);
}

/* `done` hears 0 or an errno value. */
static void AsyncAttributes(struct pending* p, CallbackFunc* done) {
  p->errnoForm = p->fid.uniq != SPECIAL_UNIQ;
  if (p->fid.uniq == SPECIAL_UNIQ) {
    special_getattr_async_ll(g_fs, &p->parent, p->fid, &p->attr, p->creds, done, p, NULL);
  } else {
    getattr_async_ll(g_fs, &p->fid, &p->attr, NULL, DEFAULT, p->creds, done, p, NULL);
  }
}

static void AsyncGetattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)fi;
  if (!Begin(req, 0, NULL)) return;
  struct pending* p = Start(req, ino, NULL);
  if (p != NULL) AsyncAttributes(p, AttrDone);
}

/* With the current attributes in p->attr when NeedsCurrent. */
static void SetattrKnown(void* arg, int err) {
  struct pending* p = arg;
  err = ErrorIn(p, err);
  if (err != 0) {
    fuse_reply_err(p->req, err);
    Finish(p);
    return;
  }
  const int mask = ToMask(p->mask, &p->attr, fuse_req_ctx(p->req)->uid, &p->in);
  p->errnoForm = true;
  setattr_async_ll(g_fs, &p->fid, mask, &p->in, 0, &p->attr, false, p->creds, AttrDone, p, NULL);
}

static void AsyncSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* st, int to_set,
                         struct fuse_file_info* fi) {
  (void)fi;
  if (!Begin(req, 0, NULL)) return;
  struct pending* p = Start(req, ino, NULL);
  if (p == NULL) return;
  p->in.stbuf = *st;
  p->mask = to_set; /* The kernel's bits, until SetattrKnown turns them into the library's. */
  if (NeedsCurrent(to_set)) {
    AsyncAttributes(p, SetattrKnown);
  } else {
    SetattrKnown(p, 0);
  }
}

static void ReadlinkDone(void* arg, int err) {
  struct pending* p = arg;
  if (err != 0) {
    fuse_reply_err(p->req, err);
  } else {
    fuse_reply_readlink(p->req, p->text);
    free((char*)p->text);
  }
  Finish(p);
}

static void AsyncReadlink(fuse_req_t req, fuse_ino_t ino) {
  if (!Begin(req, 0, NULL)) return;
  struct pending* p = Start(req, ino, NULL);
  if (p != NULL) readlink_async_ll(g_fs, &p->fid, &p->text, p->creds, ReadlinkDone, p, NULL);
}

static void AsyncMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  if (!Begin(req, 0, NULL)) return;
  struct pending* p = Start(req, parent, name);
  if (p == NULL) return;
  p->errnoForm = true;
  mkdir_async_ll(g_fs, &p->fid, p->name, 0, (int)(mode & ~fuse_req_ctx(req)->umask & 07777), false,
                 &p->child, &p->attr, p->creds, EntryDone, p, NULL);
}

static void AsyncSymlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  if (!Begin(req, 0, NULL)) return;
  struct pending* p = Start(req, parent, name);
  if (p == NULL) return;
  if ((p->val = strdup(target)) == NULL) {
    fuse_reply_err(req, ENOMEM);
    return Finish(p);
  }
  p->errnoForm = true;
  symlink_async_ll(g_fs, p->val, &p->fid, p->name, 0, &p->child, &p->attr, p->creds, EntryDone, p,
                   NULL);
}

static void LinkDone(void* arg, int err) {
  struct pending* p = arg;
  /* The new entry is the existing file; EntryDone names it by `child`, its parent by `fid`. */
  p->child = p->fid;
  p->fid = p->parent;
  EntryDone(p, err);
}

static void AsyncLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  if (!Begin(req, 0, NULL)) return;
  struct pending* p = Start(req, ino, newname);
  if (p == NULL) return;
  if (!FidOf(newparent, &p->parent, NULL)) {
    fuse_reply_err(req, ESTALE);
    return Finish(p);
  }
  link_async_ll(g_fs, &p->fid, &p->parent, p->name, &p->attr, p->creds, LinkDone, p, NULL);
}

static void OpenDone(void* arg, int err) {
  struct pending* p = arg;
  if (err == 0) NoteOpen(p->file);
  if (err != 0) {
    fuse_reply_err(p->req, err);
  } else {
    p->fi.fh = (uint64_t)(uintptr_t)p->file;
    p->fi.keep_cache = 0;
    fuse_reply_open(p->req, &p->fi);
  }
  Finish(p);
}

static void OpenAllowed(void* arg, int err) {
  struct pending* p = arg;
  err = ErrorIn(p, err);
  if (err == 0 && (p->allowed & p->mask) != p->mask) err = EACCES;
  if (err != 0) {
    fuse_reply_err(p->req, err);
    return Finish(p);
  }
  p->errnoForm = false;
  open_async_ll(g_fs, &p->fid, p->fi.flags, 0, NULL, NULL, 0, false, &p->file, p->creds, OpenDone,
                p, NULL);
}

static void AsyncOpen(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  if (!Begin(req, 0, NULL)) return;
  struct pending* p = Start(req, ino, NULL);
  if (p == NULL) return;
  p->fi = *fi;
  p->mask = AccessMask(fi->flags);
  p->errnoForm = true;
  access_async_ll(g_fs, &p->fid, p->mask, false, &p->allowed, p->creds, OpenAllowed, p, NULL);
}

static void ErrDone(void* arg, int err) {
  struct pending* p = arg;
  fuse_reply_err(p->req, ErrorIn(p, err));
  Finish(p);
}

static void AsyncFlush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)ino;
  if (!Begin(req, 0, NULL)) return;
  struct pending* p = Start(req, 0, NULL);
  if (p == NULL) return;
  p->errnoForm = true;
  flush_async_ll(g_fs, FileOf(fi), ErrDone, p, NULL);
}

static void AsyncRelease(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)ino;
  if (!Begin(req, 0, NULL)) return;
  struct pending* p = Start(req, 0, NULL);
  if (p != NULL) NoteClosed(FileOf(fi));
  while (__atomic_load_n(&g_unreleasedReads, __ATOMIC_SEQ_CST) > 0) sched_yield();
  if (p != NULL) closefile_async_ll(g_fs, FileOf(fi), true, p->creds, ErrDone, p, NULL);
}

static void StatfsDone(void* arg, int err) {
  struct pending* p = arg;
  if (err != 0) {
    fuse_reply_err(p->req, err);
  } else {
    ReplyStatfs(p->req, p->cap, p->used);
  }
  Finish(p);
}

static void AsyncStatfs(fuse_req_t req, fuse_ino_t ino) {
  if (!Begin(req, 0, NULL)) return;
  struct pending* p = Start(req, ino, NULL);
  if (p != NULL) statfs_async_ll(g_fs, &p->fid, &p->cap, &p->used, p->creds, StatfsDone, p, NULL);
}

static void AsyncSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value,
                          size_t size, int flags) {
  (void)flags;
  if (!Begin(req, 0, NULL)) return;
  if (strncmp(name, "system.posix_acl_", 17) == 0) {
    fuse_reply_err(req, EOPNOTSUPP);
    return;
  }
  struct pending* p = Start(req, ino, name);
  if (p == NULL) return;
  if ((p->val = malloc(size + 1)) == NULL) {
    fuse_reply_err(req, ENOMEM);
    return Finish(p);
  }
  memcpy(p->val, value, size);
  setxattr_async_ll(g_fs, &p->fid, p->name, p->val, size, p->creds, ErrDone, p, NULL);
}

static void ValueDone(void* arg, int err) {
  struct pending* p = arg;
  ReplyValue(p->req, err, p->val, p->len, p->size);
  p->val = NULL;
  Finish(p);
}

static void AsyncGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  if (!Begin(req, 0, NULL)) return;
  struct pending* p = Start(req, ino, name);
  if (p == NULL) return;
  p->size = size;
  getxattr_async_ll(g_fs, &p->fid, p->name, &p->val, &p->len, size, false, p->creds, ValueDone, p,
                    NULL);
}

static void AsyncListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  if (!Begin(req, 0, NULL)) return;
  struct pending* p = Start(req, ino, NULL);
  if (p == NULL) return;
  p->size = size;
  getxattr_async_ll(g_fs, &p->fid, NULL, &p->val, &p->len, size, true, p->creds, ValueDone, p,
                    NULL);
}

static void AsyncRemovexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  if (!Begin(req, 0, NULL)) return;
  struct pending* p = Start(req, ino, name);
  if (p != NULL) removexattr_async_ll(g_fs, &p->fid, p->name, p->creds, ErrDone, p, NULL);
}

static void AccessAsked(void* arg, int err) {
  struct pending* p = arg;
  err = ErrorIn(p, err);
  if (err == 0 && (p->allowed & p->mask) != p->mask) err = EACCES;
  fuse_reply_err(p->req, err);
  Finish(p);
}

static void AccessTyped(void* arg, int err) {
  struct pending* p = arg;
  err = ErrorIn(p, err);
  if (err != 0 || p->mask == 0) {
    fuse_reply_err(p->req, err);
    return Finish(p);
  }
  p->errnoForm = true;
  access_async_ll(g_fs, &p->fid, p->mask, S_ISDIR(p->attr.stbuf.st_mode), &p->allowed, p->creds,
                  AccessAsked, p, NULL);
}

static void AsyncAccess(fuse_req_t req, fuse_ino_t ino, int mask) {
  if (!Begin(req, 0, NULL)) return;
  struct pending* p = Start(req, ino, NULL);
  if (p == NULL) return;
  p->mask = mask;
  AsyncAttributes(p, AccessTyped);
}

static void CreateOpened(void* arg, int err) {
  struct pending* p = arg;
  if (err == 0) NoteOpen(p->file);
  if (err != 0) {
    fuse_reply_err(p->req, err);
    return Finish(p);
  }
  p->fi.fh = (uint64_t)(uintptr_t)p->file;
  struct fuse_entry_param e;
  memset(&e, 0, sizeof(e));
  e.ino = InodeOf(&p->child, NULL);
  e.attr = p->attr.stbuf;
  e.attr.st_ino = e.ino;
  fuse_reply_create(p->req, &e, &p->fi);
  Finish(p);
}

static void Created(void* arg, int err) {
  struct pending* p = arg;
  if (err != 0) {
    fuse_reply_err(p->req, err);
    return Finish(p);
  }
  open_async_ll(g_fs, &p->child, p->fi.flags, 0, NULL, NULL, 0, false, &p->file, p->creds,
                CreateOpened, p, NULL);
}

static void AsyncCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                        struct fuse_file_info* fi) {
  if (!Begin(req, 0, NULL)) return;
  struct pending* p = Start(req, parent, name);
  if (p == NULL) return;
  p->fi = *fi;
  create_async_ll(g_fs, &p->fid, p->name, fi->flags, fuse_req_ctx(req)->umask,
                  (mode & 07777) | S_IFREG, NULL, NULL, &p->child, &p->attr, p->creds, Created, p,
                  NULL);
}

static void Removed(void* arg, int err) {
  struct pending* p = arg;
  fuse_reply_err(p->req, err == -1 ? EPERM : err);
  Finish(p);
}

static void RemoveFound(void* arg, int err) {
  struct pending* p = arg;
  if (err != 0) {
    fuse_reply_err(p->req, err);
    return Finish(p);
  }
  remove_async_ll(g_fs, &p->fid, p->name, &p->child, false, false, p->creds, Removed, p, NULL);
}

static void AsyncRemove(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (!Begin(req, 0, NULL)) return;
  struct pending* p = Start(req, parent, name);
  if (p == NULL) return;
  lookup_async_ll(g_fs, &p->fid, p->name, &p->child, NULL, p->creds, RemoveFound, p, NULL);
}

static void AsyncRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                        const char* newname, unsigned int flags) {
  if (!Begin(req, 0, NULL)) return;
  if (flags != 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  struct pending* p = Start(req, parent, name);
  if (p == NULL) return;
  if (!FidOf(newparent, &p->parent, NULL) || (p->newname = strdup(newname)) == NULL) {
    fuse_reply_err(req, p->newname == NULL ? ENOMEM : ESTALE);
    return Finish(p);
  }
  rename_async_ll(g_fs, &p->fid, p->name, &p->parent, p->newname, p->creds, ErrDone, p, NULL);
}

enum { kBatch = 64 };

static void ReadDone(void* arg, int n) {
  struct pending* p = arg;
  if (n < 0) {
    fuse_reply_err(p->req, -n);
  } else {
    __atomic_add_fetch(&g_unreleasedReads, 1, __ATOMIC_SEQ_CST);
    fuse_reply_iov(p->req, p->iov, p->count);
    if (p->count > 0) release_pages(p->file, p->pages, p->count, p->pread);
    __atomic_sub_fetch(&g_unreleasedReads, 1, __ATOMIC_SEQ_CST);
  }
  Finish(p);
}

static void AsyncRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                      struct fuse_file_info* fi) {
  (void)ino;
  if (!Begin(req, 0, NULL)) return;
  struct pending* p = Start(req, 0, NULL);
  if (p == NULL) return;
  if (size > (1u << 20)) size = 1u << 20;
  p->file = FileOf(fi);
  p->iov = calloc(MAX_IOV, sizeof(*p->iov));
  p->pages = calloc(MAX_IOV, sizeof(*p->pages));
  if (p->iov == NULL || p->pages == NULL) {
    fuse_reply_err(req, ENOMEM);
    return Finish(p);
  }
  /* One iovec and one page slot per page that the range touches. */
  read_async_ll(g_fs, p->file, p->iov, &p->count, (uint64_t)off, (uint32_t)size, &p->eof, p->pages,
                &p->pread, 1, 0, p->creds, ReadDone, p, NULL);
}

static void Written(void* arg, int n) {
  struct pending* p = arg;
  if (n < 0) {
    fuse_reply_err(p->req, errno != 0 ? errno : EIO);
  } else {
    fuse_reply_write(p->req, (size_t)n);
  }
  Finish(p);
}

/* The kernel's buffer is used again once this returns, so the data is copied. */
static void AsyncWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
                       struct fuse_file_info* fi) {
  (void)ino;
  if (!Begin(req, 0, NULL)) return;
  struct pending* p = Start(req, 0, NULL);
  if (p == NULL) return;
  if (size > (1u << 20)) size = 1u << 20; /* One request at a time: the kernel sends the rest. */
  p->val = malloc(size + 1);
  p->iov = calloc(MAX_IOV, sizeof(*p->iov));
  if (p->val == NULL || p->iov == NULL) {
    fuse_reply_err(req, ENOMEM);
    return Finish(p);
  }
  memcpy(p->val, buf, size);
  /* Cut at the 8 KiB boundaries of the file. */
  size_t done = 0;
  int count = 0;
  while (done < size && count < MAX_IOV) {
    const size_t room = PAGE - (size_t)((off + done) % PAGE);
    const size_t piece = size - done < room ? size - done : room;
    p->iov[count].iov_base = p->val + done;
    p->iov[count].iov_len = piece;
    ++count;
    done += piece;
  }
  writev_async_ll(g_fs, FileOf(fi), p->iov, count, (uint64_t)off, (uint32_t)done, p->creds, Written,
                  p, NULL);
}

static void Listed(void* arg, int err) {
  struct pending* p = arg;
  if (err != 0) {
    fuse_reply_err(p->req, err);
    return Finish(p);
  }
  char* buf = malloc(p->size);
  size_t used = 0;
  for (int i = 0; buf != NULL && i < p->count; ++i) {
    struct stat st = p->entries[i].stbuf;
    st.st_ino = InodeOf(&p->fids[i], NULL);
    const size_t need = fuse_add_direntry(p->req, buf + used, p->size - used,
                                          p->entries[i].filename, &st, (off_t)p->entries[i].offset);
    if (need > p->size - used) break; /* The next call goes on from the last entry that fitted. */
    used += need;
  }
  if (buf == NULL) {
    fuse_reply_err(p->req, ENOMEM);
  } else {
    fuse_reply_buf(p->req, buf, used);
  }
  free(buf);
  Finish(p);
}

static void AsyncReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                         struct fuse_file_info* fi) {
  (void)fi;
  if (!Begin(req, 0, NULL)) return;
  struct pending* p = Start(req, ino, NULL);
  if (p == NULL) return;
  p->size = size;
  p->entries = calloc(kBatch, sizeof(*p->entries));
  p->fids = calloc(kBatch, sizeof(*p->fids));
  p->aces = calloc(kBatch, sizeof(*p->aces));
  if (p->entries == NULL || p->fids == NULL || p->aces == NULL) {
    fuse_reply_err(req, ENOMEM);
    return Finish(p);
  }
  p->resp.numEntries = kBatch;
  p->resp.cFid = p->fids;
  p->resp.hasAce = p->aces;
  readdir_async_ll(g_fs, &p->fid, false, false, false, &p->count, &p->err, (uint64_t)off, true,
                   (char*)p->entries, 65536, &p->resp, p->creds, Listed, p, NULL);
}

/* The others are served as in the blocking mode: mknod has no entry that never blocks, and for
 * fsync the blocking one is what the daemon wants. */
static const struct fuse_lowlevel_ops kAsyncOps = {
    .lookup = AsyncLookup,
    .getattr = AsyncGetattr,
    .setattr = AsyncSetattr,
    .readlink = AsyncReadlink,
    .mknod = Mknod,
    .mkdir = AsyncMkdir,
    .unlink = AsyncRemove,
    .rmdir = AsyncRemove,
    .symlink = AsyncSymlink,
    .rename = AsyncRename,
    .link = AsyncLink,
    .open = AsyncOpen,
    .read = AsyncRead,
    .write = AsyncWrite,
    .flush = AsyncFlush,
    .release = AsyncRelease,
    .fsync = Fsync,
    .readdir = AsyncReaddir,
    .statfs = AsyncStatfs,
    .setxattr = AsyncSetxattr,
    .getxattr = AsyncGetxattr,
    .listxattr = AsyncListxattr,
    .removexattr = AsyncRemovexattr,
    .access = AsyncAccess,
    .create = AsyncCreate,
};

/* ---- Start-up -------------------------------------------------------------------------------- */

static uint64_t g_fsId;
static pthread_mutex_t g_beatLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_beatStop = PTHREAD_COND_INITIALIZER;
static bool g_stopping;

/* Sleeps `millis`, and returns false at once when the daemon stops. */
static bool BeatAfter(uint32_t millis) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += millis / 1000;
  until.tv_nsec += (long)(millis % 1000) * 1000000;
  if (until.tv_nsec >= 1000000000) {
    ++until.tv_sec;
    until.tv_nsec -= 1000000000;
  }
  pthread_mutex_lock(&g_beatLock);
  while (!g_stopping && pthread_cond_timedwait(&g_beatStop, &g_beatLock, &until) == 0) {
  }
  const bool go = !g_stopping;
  pthread_mutex_unlock(&g_beatLock);
  return go;
}

static void* Heartbeat(void* unused) {
  (void)unused;
  uint32_t interval = 10000;
  while (BeatAfter(interval)) {
    int reRegister = 0, shutdown = 0;
    uint32_t next = 0;
    if (fuseHeartbeat(g_fs, g_fsId, &reRegister, false, &next) == 0 && next != 0) interval = next;
    if (reRegister) {
      (void)fuseRegister(g_fs, "", 0, &g_fsId, &shutdown, false, interval, getenv("VEKT_HOME"));
    }
  }
  return NULL;
}

/* Registration names this host by two files of the install directory; say which one is missing. */
static void ExplainHostFiles(void) {
  const char* home = getenv("VEKT_HOME");
  if (home == NULL || *home == '\0') home = "/opt/vekt";
  const struct {
    const char* name;
    const char* holds;
  } kFiles[] = {
      {"hostname", "this host's name, on its first line"},
      {"hostid", "this host's id, a hexadecimal number of up to 16 digits"},
  };
  for (size_t i = 0; i < sizeof(kFiles) / sizeof(kFiles[0]); ++i) {
    char path[4096];
    snprintf(path, sizeof(path), "%s/%s", home, kFiles[i].name);
    if (access(path, R_OK) != 0) {
      fprintf(stderr, "vekt-mount: %s cannot be read (%s): it must hold %s\n", path,
              strerror(errno), kFiles[i].holds);
    }
  }
}

static pthread_t g_beat;

/* Ends the heartbeat and the connection, once nothing else uses them. */
static void Disconnect(void) {
  pthread_mutex_lock(&g_beatLock);
  g_stopping = true;
  pthread_cond_signal(&g_beatStop);
  pthread_mutex_unlock(&g_beatLock);
  pthread_join(g_beat, NULL);
  (void)hdfsDisconnect(g_fs);
}

static int Connect(const char* mountpoint) {
  init_params_t params;
  memset(&params, 0, sizeof(params));
  params.ra_sessions = 32;
  params.asyncMode = g_async;
  /* A file removed while open waits for its last close in a directory of its own, so that the
   * directory it was in can be removed meanwhile. */
  params.usePhantomFilesDir = true;
  if (fuseInit(NULL, &params) != 0) return perror("fuseInit"), -1;
  char* clusters[1] = {NULL};
  int count = 0;
  if (fuseGetClusters(clusters, 1, &count) != 0 || count < 1) {
    fprintf(stderr, "vekt-mount: no cluster in the cluster list\n");
    return -1;
  }
  const int connected = fuseConnectCluster(clusters[0], &g_fs, NULL);
  free(clusters[0]);
  if (connected != 0) return perror("fuseConnectCluster"), -1;
  int shutdown = 0;
  const int registered =
      fuseRegister(g_fs, mountpoint, 0, &g_fsId, &shutdown, false, 10000, getenv("VEKT_HOME"));
  if (registered != 0 || shutdown) {
    fprintf(stderr, "vekt-mount: registration failed: %s\n", strerror(ErrorOf(registered)));
    ExplainHostFiles();
    return -1;
  }
  pthread_create(&g_beat, NULL, Heartbeat, NULL);
  /* The root: the fid of node 1. */
  FuseFid root;
  FuseFileAttr attr;
  if (getattrpath_ll(g_fs, "/", &root, &attr) != 0) return perror("getattrpath_ll"), -1;
  if (InodeOf(&root, NULL) != FUSE_ROOT_ID) return -1;
  return 0;
}

int main(int argc, char** argv) {
  struct fuse_args args = FUSE_ARGS_INIT(0, NULL);
  const char* mountpoint = NULL;
  fuse_opt_add_arg(&args, argv[0]);
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      fuse_opt_add_arg(&args, "-o");
      fuse_opt_add_arg(&args, argv[++i]);
    } else if (strcmp(argv[i], "--async") == 0) {
      g_async = true;
    } else if (mountpoint == NULL && argv[i][0] != '-') {
      mountpoint = argv[i];
    } else {
      fprintf(stderr, "usage: vekt-mount [--async] [-o OPTIONS] MOUNTPOINT\n");
      return 2;
    }
  }
  if (mountpoint == NULL) {
    fprintf(stderr, "usage: vekt-mount [--async] [-o OPTIONS] MOUNTPOINT\n");
    return 2;
  }
  if (Connect(mountpoint) != 0) return 1;
  const struct fuse_lowlevel_ops* ops = g_async ? &kAsyncOps : &kOps;
  struct fuse_session* session = fuse_session_new(&args, ops, sizeof(*ops), NULL);
  if (session == NULL) return 1;
  int result = 1;
  if (fuse_set_signal_handlers(session) == 0) {
    if (fuse_session_mount(session, mountpoint) == 0) {
      /* A stop by a signal (SIGTERM, SIGINT, SIGHUP) ends the loop too, which then gives the
       * signal's number: that is a stop as asked, not a failure. The writes it answered were only
       * buffered: the files still open are sent and closed before the mount goes. */
      const int ended = fuse_session_loop(session);
      result = ended == 0 || ended == SIGTERM || ended == SIGINT || ended == SIGHUP ? 0 : 1;
      while (__atomic_load_n(&g_inFlight, __ATOMIC_SEQ_CST) > 0) usleep(1000);
      if (CloseOpenFiles() != 0) result = 1;
      ForgetCallers();
      fuse_session_unmount(session);
    }
    fuse_remove_signal_handlers(session);
  }
  fuse_session_destroy(session);
  fuse_opt_free_args(&args);
  Disconnect();
  return result;
}
