/* vekt-mount: serves the first cluster of $VEKT_HOME's cluster list at a mount point, through the
 * kernel's FUSE interface, by the library's fid-based entry points.
 *
 *   vekt-mount [-o OPTIONS] MOUNTPOINT
 *
 * It stays in the foreground until it is unmounted or interrupted. The kernel caches nothing: every
 * request reaches the cluster, as the caller who made it. */
#define FUSE_USE_VERSION 35
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#include <vekt/fuse.h>

#define PAGE 8192
#define SPECIAL_UNIQ 0xC0FFEEu
#define MAX_IOV (1 + (1 << 20) / PAGE + 1)

static hdfsFS g_fs;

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

static void Setattr(fuse_req_t req, fuse_ino_t ino, struct stat* st, int to_set,
                    struct fuse_file_info* fi) {
  (void)fi;
  FuseFid fid;
  if (!Begin(req, ino, &fid)) return;
  /* The kernel numbers these bits otherwise. */
  FuseFileAttr in, out;
  memset(&in, 0, sizeof(in));
  in.stbuf = *st;
  int mask = 0;
  if (to_set & FUSE_SET_ATTR_MODE) mask |= SAModeBit;
  if (to_set & FUSE_SET_ATTR_UID) mask |= SAUserBit;
  if (to_set & FUSE_SET_ATTR_GID) mask |= SAGroupBit;
  if (to_set & FUSE_SET_ATTR_SIZE) mask |= SATruncateBit;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) {
    mask |= SAAtimeBit;
    if (to_set & FUSE_SET_ATTR_ATIME_NOW) in.stbuf.st_atim = now;
  }
  if (to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
    mask |= SAMtimeBit;
    if (to_set & FUSE_SET_ATTR_MTIME_NOW) in.stbuf.st_mtim = now;
  }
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

static void Statfs(fuse_req_t req, fuse_ino_t ino) {
  FuseFid fid;
  if (!Begin(req, ino, &fid)) return;
  uint64_t cap = 0, used = 0;
  if (statfs_ll(g_fs, &fid, &cap, &used) != 0) {
    fuse_reply_err(req, ErrorOf(-1));
    return;
  }
  struct statvfs st;
  memset(&st, 0, sizeof(st));
  st.f_bsize = st.f_frsize = 4096;
  st.f_blocks = cap / 4096;
  st.f_bfree = st.f_bavail = (cap - used) / 4096;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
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

/* ---- Start-up -------------------------------------------------------------------------------- */

static uint64_t g_fsId;

static void* Heartbeat(void* unused) {
  (void)unused;
  uint32_t interval = 10000;
  for (;;) {
    usleep((useconds_t)interval * 1000);
    int reRegister = 0, shutdown = 0;
    uint32_t next = 0;
    if (fuseHeartbeat(g_fs, g_fsId, &reRegister, false, &next) == 0 && next != 0) interval = next;
    if (reRegister) {
      (void)fuseRegister(g_fs, "", 0, &g_fsId, &shutdown, false, interval, getenv("VEKT_HOME"));
    }
  }
  return NULL;
}

static int Connect(const char* mountpoint) {
  init_params_t params;
  memset(&params, 0, sizeof(params));
  params.ra_sessions = 32;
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
    return -1;
  }
  pthread_t beat;
  pthread_create(&beat, NULL, Heartbeat, NULL);
  pthread_detach(beat);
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
      fprintf(stderr, "vekt-mount: --async is not supported by this build\n");
      return 2;
    } else if (mountpoint == NULL && argv[i][0] != '-') {
      mountpoint = argv[i];
    } else {
      fprintf(stderr, "usage: vekt-mount [-o OPTIONS] MOUNTPOINT\n");
      return 2;
    }
  }
  if (mountpoint == NULL) {
    fprintf(stderr, "usage: vekt-mount [-o OPTIONS] MOUNTPOINT\n");
    return 2;
  }
  if (Connect(mountpoint) != 0) return 1;
  struct fuse_session* session = fuse_session_new(&args, &kOps, sizeof(kOps), NULL);
  if (session == NULL) return 1;
  int result = 1;
  if (fuse_set_signal_handlers(session) == 0) {
    if (fuse_session_mount(session, mountpoint) == 0) {
      result = fuse_session_loop(session) == 0 ? 0 : 1;
      fuse_session_unmount(session);
    }
    fuse_remove_signal_handlers(session);
  }
  fuse_session_destroy(session);
  fuse_opt_free_args(&args);
  return result;
}
