/* A small embedding server, run by the tests against a mini cluster. It knows the library only
 * through vekt/embed.h and dlopen, as a real server does.
 *
 *   embed_server LIBRARY noexec        entries before any executor thread exists
 *   embed_server LIBRARY refusals      bad handles, null pointers, out-of-range values, pages
 *   embed_server LIBRARY zero CLUSTER  every entry that takes a handle, given 0; CLUSTER is the
 *                                      default cluster's name
 *   embed_server LIBRARY mix SEED N [LIMIT [counted] [damaged]]
 *                                      N random operations on dangling files, files by path and
 *                                      the rows of a table, each checked against a model of the
 *                                      files' bytes or the table's rows; a call
 *                                      whose callback has not come within LIMIT seconds (60 by
 *                                      default) fails the run; with "counted", prints "> worked"
 *                                      once the work is done, then waits for its descriptors
 *                                      and threads to be back to what they were once the
 *                                      library had started; with "damaged", the cluster may
 *                                      damage read replies, and a read may end with EIO, which
 *                                      "> reads ended with EIO: N" counts
 *   embed_server LIBRARY sync CHUNKS   writes a file without a name of CHUNKS chunks, syncs it,
 *                                      confirms it and closes it; prints each step's code
 *   embed_server LIBRARY syncsize CHUNKS SIZE the same with chunks of SIZE bytes
 *   embed_server LIBRARY syncfar CHUNKS the same, with a page handed over beyond the largest
 *                                      size a file can have after the writes
 *   embed_server LIBRARY syncpieces SIZE LAYOUT  a file without a name of chunks of SIZE bytes,
 *                                      2 MiB long: "dense", or written only in a few "holes"
 *                                      apart, or only at its "tail"; prints the sizes that a sync
 *                                      by handle, a sync by fid and a stat by fid report
 *   embed_server LIBRARY chunks N       writes a file without a name of 4 chunks, fetches N of its
 *                                      chunk fids and advises on it; prints what came back
 *   embed_server LIBRARY stats VALUE   counts VALUE in the first of the server's statistics words
 *   embed_server LIBRARY interfaces    takes the two interface lists; prints the bytes of each
 *                                      in hex
 *   embed_server LIBRARY raw FID HEX   sends the request HEX (bytes in hex) as program 28,
 *                                      procedure 1 to the server of FID (cid.cinum.uniq); prints
 *                                      the code and the bytes of the last reply
 *   embed_server LIBRARY zivu PROC HEX the same to the metadata service, program 2345
 *   embed_server LIBRARY import N BAD  N files imported as the chunks of another, the file BAD
 *                                      (-1: none) of another chunk size; prints the import's
 *                                      code and whether the file then reads as imported
 *   embed_server LIBRARY security      the security set-up of a client whose ticket file cannot
 *                                      be loaded, and of a server without its ticket file;
 *                                      prints the codes
 *   embed_server LIBRARY server-security  a server's security set-up; prints its code and the
 *                                      lines on standard error that say why
 *   embed_server LIBRARY filelets      chunks made without a file, written and read back, then
 *                                      imported as the chunks of another
 *   embed_server LIBRARY rpc PORT      serves a program of its own on PORT and calls it through a
 *                                      binding, waiting and not; prints the replies and the codes
 *                                      of refused requests
 *   embed_server LIBRARY assign VOLUME asks for containers of VOLUME for new data, with and
 *                                      without the reply; prints the codes and the reply's bytes
 *   embed_server LIBRARY burst MARK    200 writes of whole pages handed over at once, with at
 *                                      most 4 in flight; creates the file MARK once all are
 *                                      issued, for the test that holds their requests back;
 *                                      then syncs and confirms the file, and syncs another
 *   embed_server LIBRARY after FIDS    after the cluster's time has moved on: the confirmed
 *                                      file reads back whole, the other is gone
 *   embed_server LIBRARY rename FID HEX the path of FID, twice; a bucket's rename of the bytes
 *                                      HEX sent to FID's server; the path again
 *   embed_server LIBRARY race SEED N   N rounds of a close racing reads, writes, stats, syncs
 *                                      and imports on the same handle from another thread
 *
 * Every callback is checked to come exactly once, and on the thread it belongs on: the caller's
 * before the entry returns, an executor thread, or a file's work queue. Prints "ok" and exits 0,
 * or names what went wrong, with the seed, and exits 1. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <vekt/embed.h>

static DizFileClientCalls* calls;
static DizShmemCalls* shmem;
static DizCorraStatsCalls* statsCalls;
static DizProxyCalls* proxyCalls;
static DizRpcCalls* rpcCalls;
static DizVdbCalls* vdbCalls;
static char** clusterName;
static int32_t* writeLimit;
static unsigned long seed;
/* Whether the cluster may damage the data of read replies, and the reads that then ended with
 * EIO. */
static int damagedReplies;
static int eioReads;
/* How long await waits for a callback before the run fails. */
static long callLimitSeconds = 60;
static long step;

static void fail(const char* what, long a, long b) {
  printf("step %ld (seed %lu): %s: %ld %ld\n", step, seed, what, a, b);
  fflush(stdout);
  exit(1);
}
#define CHECK(ok, what, a, b)                    \
  do {                                           \
    if (!(ok)) fail(what, (long)(a), (long)(b)); \
  } while (0)

/* Where a callback should run. */
enum Where { kInline, kExecutor, kQueue, kRpcThread, kTableWorker };

/* One request's callback. Kept until the end, so that a second call is seen whenever it comes. */
typedef struct Pending {
  int calls;
  int err;
  int inlineCall; /* Came while the entry was still running on the caller's thread. */
  int onCaller;
  char thread[16];
  const char* what;
  char** source; /* A text the library lends for the callback: copied into `copy`. */
  char* copy;
} Pending;

enum { kMaxPending = 100000 };
static Pending pendings[kMaxPending];
static int numPending;
static pthread_t caller;
static Pending* entering; /* The request whose entry is running. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t called = PTHREAD_COND_INITIALIZER;

static void done(void* arg, int err) {
  Pending* p = arg;
  pthread_mutex_lock(&lock);
  p->calls++;
  p->err = err;
  p->onCaller = pthread_equal(pthread_self(), caller);
  p->inlineCall = p->onCaller && entering == p;
  pthread_getname_np(pthread_self(), p->thread, sizeof p->thread);
  if (p->source != NULL && *p->source != NULL) p->copy = strdup(*p->source);
  pthread_cond_broadcast(&called);
  pthread_mutex_unlock(&lock);
}

static Pending* begin(const char* what) {
  CHECK(numPending < kMaxPending, "too many requests", numPending, 0);
  Pending* p = &pendings[numPending++];
  p->what = what;
  pthread_mutex_lock(&lock);
  entering = p;
  pthread_mutex_unlock(&lock);
  return p;
}

/* Whether the callback ran before the entry returned, which the entry's caller asks once the
 * entry has returned: a callback on another thread may be running at that moment. */
static int calledInline(Pending* p) {
  pthread_mutex_lock(&lock);
  const int inlineCall = p->inlineCall;
  pthread_mutex_unlock(&lock);
  return inlineCall;
}

/* The entry has returned. */
static void entered(void) {
  pthread_mutex_lock(&lock);
  entering = NULL;
  pthread_mutex_unlock(&lock);
}

static int startsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

/* Waits for the callback, checks where it ran, and returns its code. */
static int await(Pending* p, enum Where where) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += callLimitSeconds;
  pthread_mutex_lock(&lock);
  while (p->calls == 0) {
    if (pthread_cond_timedwait(&called, &lock, &until) == ETIMEDOUT) {
      pthread_mutex_unlock(&lock);
      printf("no callback of %s\n", p->what);
      fail("timed out", 0, 0);
    }
  }
  pthread_mutex_unlock(&lock);
  switch (where) {
    case kInline:
      if (!p->inlineCall) printf("%s called back on %s\n", p->what, p->thread);
      CHECK(p->inlineCall, "not called back before the entry returned", p->calls, 0);
      break;
    case kExecutor:
      if (!startsWith(p->thread, "ExecThr")) printf("%s called back on %s\n", p->what, p->thread);
      CHECK(!p->onCaller && startsWith(p->thread, "ExecThr"), "not on an executor thread", 0, 0);
      break;
    case kRpcThread:
      CHECK(!p->onCaller && !startsWith(p->thread, "ExecThr"), "not on an RPC thread", 0, 0);
      break;
    case kTableWorker:
      /* A worker of the table API's pools; never the file executor's. */
      if (p->onCaller || startsWith(p->thread, "ExecThr")) {
        printf("%s called back on %s\n", p->what, p->thread);
      }
      CHECK(!p->onCaller && !startsWith(p->thread, "ExecThr"), "not on a table worker", 0, 0);
      break;
    case kQueue: {
      /* A file's queue, or the metadata service's. */
      const int onQueue = startsWith(p->thread, "FsrvWorker") ||
                          startsWith(p->thread, "DBAsyncWork") ||
                          startsWith(p->thread, "ZIVUWorker");
      if (!onQueue) printf("%s called back on %s\n", p->what, p->thread);
      CHECK(!p->onCaller && onQueue, "not on a work queue", 0, 0);
      break;
    }
  }
  return p->err;
}

/* Every request was answered exactly once. */
static void checkAllOnce(void) {
  usleep(200 * 1000); /* Room for a second call to show. */
  pthread_mutex_lock(&lock);
  for (int i = 0; i < numPending; i++) {
    if (pendings[i].calls != 1) printf("%s: %d callbacks\n", pendings[i].what, pendings[i].calls);
    CHECK(pendings[i].calls == 1, "callbacks of one request", i, pendings[i].calls);
  }
  pthread_mutex_unlock(&lock);
}

/* A refusal: one callback with `err`, before the entry returned. */
static void refused(Pending* p, int err) {
  entered();
  int got = await(p, kInline);
  if (got != err) printf("%s\n", p->what);
  CHECK(got == err, "refusal's code", got, err);
}

static uint64_t random64(void) {
  static uint64_t state;
  if (state == 0) state = seed * 0x9E3779B97F4A7C15ull + 1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}
static long below(long n) { return n <= 0 ? 0 : (long)(random64() % (uint64_t)n); }

static void load(const char* library) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    printf("dlopen: %s\n", dlerror());
    exit(1);
  }
  calls = dlsym(handle, "dizFileClientCalls");
  shmem = dlsym(handle, "dizSharedMemoryCalls");
  writeLimit = dlsym(handle, "g_InodeMaxAsyncWriteReq");
  statsCalls = dlsym(handle, "dizCorraStatsCalls");
  proxyCalls = dlsym(handle, "dizProxyCalls");
  rpcCalls = dlsym(handle, "dizRpcCalls");
  clusterName = dlsym(handle, "diz_ClusterName");
  vdbCalls = dlsym(handle, "dizVdbCalls");
  CHECK(calls != NULL && shmem != NULL && writeLimit != NULL && statsCalls != NULL &&
            proxyCalls != NULL && proxyCalls->cgoCallback == NULL && rpcCalls != NULL &&
            clusterName != NULL && *clusterName == NULL && vdbCalls != NULL &&
            vdbCalls->cgoCallback == NULL,
        "tables by name", 0, 0);
  CHECK(calls->cgoCallback == NULL && *writeLimit == 128, "tables at load", 0, *writeLimit);
  caller = pthread_self();
}

static uint64_t getFS(void) {
  uint64_t fs = 0;
  Pending* p = begin("getFS");
  calls->getFS(NULL, true, &fs, done, p);
  entered();
  CHECK(await(p, kExecutor) == 0 && fs != 0, "getFS", p->err, 0);
  /* The same cluster gives the same handle, by any of its names. */
  uint64_t again = 0;
  p = begin("getFS default");
  calls->getFS("DeFault", true, &again, done, p);
  entered();
  CHECK(await(p, kExecutor) == 0 && again == fs, "getFS again", p->err, again == fs);
  uint64_t none = 7;
  p = begin("getFS unknown");
  calls->getFS("no.such.cluster.invalid", true, &none, done, p);
  entered();
  CHECK(await(p, kExecutor) == ENOENT && none == 7, "getFS of an unknown cluster", p->err, none);
  return fs;
}

/* Before any executor: what would need one ends at once with ESRCH. */
static int noexec(void) {
  uint64_t fs = 0;
  Pending* p = begin("getFS without executor");
  calls->getFS(NULL, true, &fs, done, p);
  refused(p, ESRCH);
  CHECK(calls->fsAsyncInit(0) == 0, "fsAsyncInit(0)", 0, 0);
  p = begin("open without workers");
  uint64_t fh = 0;
  calls->fileOpen(0, "/x", O_RDONLY, 0, &fh, done, p);
  refused(p, ESRCH);
  CHECK(fh == 0, "no handle", fh, 0);
  /* A stat with a 0 handle would run too, to find no file. */
  uint64_t u = 0;
  uint32_t itype = 0;
  p = begin("stat without workers");
  calls->statFile(0, "/x", &u, &u, &u, &u, &itype, NULL, (DizCreds){0, 0, {0}}, done, p);
  refused(p, ESRCH);
  checkAllOnce();
  return 0;
}

/* The pages free now: takes them all and gives them back. */
static int freePages(uint64_t* pages, int room) {
  int got = 0;
  Pending* p = begin("getSharedMemPages");
  shmem->getSharedMemPages(room, pages, &got, done, p);
  entered();
  int err = await(p, kInline);
  if (err == ENOMEM) return 0;
  CHECK(err == 0, "getSharedMemPages", err, 0);
  shmem->freeSharedMemPages(got, pages);
  return got;
}

enum { kMaxPages = 4096 };
static uint64_t pageList[kMaxPages];

static uint64_t takePage(void) {
  uint64_t page = 0;
  int got = 0;
  Pending* p = begin("take a page");
  shmem->getSharedMemPages(1, &page, &got, done, p);
  entered();
  CHECK(await(p, kInline) == 0 && got == 1, "take a page", p->err, got);
  return page;
}

static uint64_t openPath(uint64_t fs, const char* path, int flags, int expect) {
  uint64_t fh = 0;
  Pending* p = begin("open by path");
  calls->fileOpen(fs, path, flags, 0644, &fh, done, p);
  entered();
  int err = await(p, kExecutor);
  CHECK(err == expect, "open by path", err, expect);
  CHECK((err == 0) == (fh != 0), "open's handle", err, fh != 0);
  return fh;
}

static void closeFile(uint64_t fh) {
  Pending* p = begin("close");
  calls->fileClose(fh, done, p);
  entered();
  CHECK(await(p, kExecutor) == 0, "close", p->err, 0);
}

static DizFid danglingOf(uint64_t fs, uint32_t cid, int ftype, int compressType) {
  DizFid fid = {9, 9, 9};
  uint64_t snap = 0;
  Pending* p = begin("createDanglingFid");
  calls->createDanglingFid(fs, cid, NULL, ftype, 8, compressType, 0, 1 << 20, &fid, &snap, done, p);
  entered();
  CHECK(await(p, kQueue) == 0 && fid.cid == cid && fid.cinum != 0, "createDanglingFid", p->err,
        fid.cid);
  return fid;
}

static DizFid danglingIn(uint64_t fs, uint32_t cid) { return danglingOf(fs, cid, 1, 31); }

static int refusals(void) {
  uint64_t fs = getFS();
  uint64_t pages[kMaxPages];
  uint64_t base = 0, size = 0;
  shmem->getSharedMemInfo(&base, &size);
  const int total = freePages(pages, kMaxPages);
  CHECK(total > 2 && (uint64_t)total * 131072 == size, "pool", total, size);

  uint64_t fh = openPath(fs, "/refusals", O_CREAT | O_RDWR, 0);
  uint64_t bogus = 12345;
  char buf[16];
  ssize_t n = 0;
  uint64_t u = 0;
  uint32_t itype = 0;
  DizFid fid = {1, 2, 3};
  DizCreds creds = {0, 0, {0}};
  DizPathWalkResultWA walk = {0};
  DizGetPathFromFidWA path = {0};
  struct iovec iov = {buf, sizeof buf};
  uint64_t snap = 0;

  /* One row per refusal: the entry is made inside the switch. */
  for (int row = 0; row < 37; row++) {
    Pending* p = begin("refusal");
    int expect = EINVAL;
    switch (row) {
      case 0:
        calls->openFid(0, &fid, O_RDONLY, &u, NULL, done, p);
        break;
      case 1:
        calls->openFid(bogus, &fid, O_RDONLY, &u, NULL, done, p);
        expect = EBADF;
        break;
      case 2:
        calls->openFid(fs, NULL, O_RDONLY, &u, NULL, done, p);
        break;
      case 3:
        calls->fileClose(0, done, p);
        break;
      case 4:
        calls->fileClose(bogus, done, p);
        expect = EBADF;
        break;
      case 5:
        calls->statFid(0, NULL, &u, &u, &u, &u, done, p);
        break;
      case 6:
        calls->statFid(bogus, NULL, &u, &u, &u, &u, done, p);
        expect = EBADF;
        break;
      case 7:
        calls->statFid(fs, &fid, NULL, &u, &u, &u, done, p);
        break;
      case 8:
        calls->statFile(fs, "/refusals", &u, &u, &u, &u, NULL, NULL, creds, done, p);
        break;
      case 9:
        calls->statFile(bogus, "/refusals", &u, &u, &u, &u, &itype, NULL, creds, done, p);
        expect = EBADF;
        break;
      case 10:
        calls->pathWalk(0, "/refusals", 1, 0, 0, 0, &walk, NULL, done, p);
        break;
      case 11:
        calls->pathWalk(fs, NULL, 1, 0, 0, 0, &walk, NULL, done, p);
        break;
      case 12:
        calls->getPathFromFid(bogus, &fid, &path, done, p);
        expect = EBADF;
        break;
      case 13:
        calls->getPathFromFid(fs, NULL, &path, done, p);
        break;
      case 14:
        calls->fileRead(0, &iov, 1, 0, &n, done, p);
        break;
      case 15:
        calls->fileRead(fh, NULL, 1, 0, &n, done, p);
        break;
      case 16:
        calls->fileRead(fh, &iov, 0, 0, &n, done, p);
        break;
      case 17:
        calls->fileRead(fh, &iov, 1, 0, NULL, done, p);
        break;
      case 18: {
        struct iovec huge = {buf, (size_t)INT32_MAX + 1};
        calls->fileRead(fh, &huge, 1, 0, &n, done, p);
        break;
      }
      case 19: {
        struct iovec huge = {buf, ((size_t)1 << 32) + 5};
        calls->fileWrite(fh, &huge, 1, 0, &n, true, done, p);
        break;
      }
      case 20:
        calls->fileWrite(fh, &iov, 1, 0, &n, false, done, p);
        break; /* Not a page. */
      case 21: {
        /* A page with more than a page's worth: refused, and the page goes back. */
        uint64_t page = takePage();
        struct iovec over = {(void*)(uintptr_t)page, 131073};
        pthread_mutex_lock(&lock);
        entering = p;
        pthread_mutex_unlock(&lock);
        calls->fileWrite(fh, &over, 1, 0, &n, false, done, p);
        break;
      }
      case 22:
        calls->createDanglingFid(0, 1, NULL, 1, 8, 31, 0, 0, &fid, &snap, done, p);
        break;
      case 23:
        calls->createDanglingFid(fs, 1, NULL, 1, 8, 0, 0, 0, &fid, &snap, done, p);
        break;
      case 24:
        calls->createDanglingFid(fs, 1, NULL, 1, 8, 1, 0, 0, &fid, &snap, done, p);
        break;
      case 25:
        calls->createDanglingFid(fs, 1, NULL, 14, 8, 31, 0, 0, &fid, &snap, done, p);
        break;
      case 26:
        calls->createDanglingFid(fs, 1, NULL, 1, 11, 31, 0, 0, &fid, &snap, done, p);
        break;
      case 27:
        calls->createDanglingFid(fs, 1, NULL, 2, 8, 31, 0, 0, &fid, &snap, done, p);
        break;
      case 28:
        calls->createDanglingFid(fs, 1, NULL, 1, 8, 31, 0, 0, NULL, &snap, done, p);
        break;
      case 29:
        calls->deleteFid(0, &fid, 0, done, p);
        break;
      case 30:
        calls->deleteFid(fs, NULL, 0, done, p);
        break;
      case 31:
        calls->fileOpen(bogus, "/refusals", O_RDONLY, 0, &u, done, p);
        expect = EBADF;
        break;
      case 32:
        calls->syncFileAndConfirm(fh, NULL, NULL, 0, &u, NULL, &u, &u, done, p);
        break;
      case 33:
        fid.cid = 0;
        calls->syncFileAndConfirm(fs, &fid, NULL, 0, &u, &u, &u, &u, done, p);
        break;
      case 34:
        calls->removeBucket(fs, "b", "d", NULL, done, p); /* no error text pointer */
        break;
      case 35:
      case 36: {
        /* A page handed over with a write that is refused goes back all the same. */
        uint64_t page = takePage();
        struct iovec one = {(void*)(uintptr_t)page, 4096};
        pthread_mutex_lock(&lock);
        entering = p;
        pthread_mutex_unlock(&lock);
        if (row == 35) {
          calls->fileWrite(bogus, &one, 1, 0, &n, false, done, p);
          expect = EBADF;
        } else {
          calls->fileWrite(fh, &one, 1, -1, &n, false, done, p);
        }
        break;
      }
    }
    if (row == 27)
      CHECK(fid.cid == 0 && fid.cinum == 0, "a directory is refused after 0.0.0", fid.cid,
            fid.cinum);
    if (!p->inlineCall) printf("row %d\n", row);
    refused(p, expect);
    fid.cid = 1, fid.cinum = 2, fid.uniq = 3;
  }
  /* Calls without a callback ignore what they cannot use. */
  calls->invalClntCaches(0, "b", 1, "/b", 2, &fid, &fid);
  calls->invalClntCaches(fs, "b", 1, "/b", -5, &fid, &fid);
  calls->invalClntCaches(fs, "b", 1, "/b", 1 << 30, &fid, &fid);
  calls->setRdmaTransport(bogus, false);
  shmem->getSharedMemInfo(NULL, NULL);

  /* Addresses that are not pages held by the server never enter the pool. */
  uint64_t strays[] = {base + 1, base + size, base - 131072, 0, pages[0]};
  shmem->freeSharedMemPages(5, strays); /* pages[0] is free already. */
  const int after = freePages(pages, kMaxPages);
  CHECK(after == total, "pages after stray frees", after, total);
  for (int i = 0; i < after; i++) {
    CHECK(pages[i] >= base && pages[i] < base + size && (pages[i] - base) % 131072 == 0,
          "a page handed out", (long)(pages[i] - base), i);
  }

  /* A closed handle is refused, not followed. */
  closeFile(fh);
  Pending* p = begin("read after close");
  calls->fileRead(fh, &iov, 1, 0, &n, done, p);
  refused(p, EBADF);
  p = begin("close after close");
  calls->fileClose(fh, done, p);
  refused(p, EBADF);
  /* Nor does it name a file opened later, wherever that one lives. */
  for (int i = 0; i < 4; i++) {
    const uint64_t later = openPath(fs, "/refusals", O_RDWR, 0);
    CHECK(later != fh, "a new handle", i, 0);
    p = begin("read through a stale handle");
    calls->fileRead(fh, &iov, 1, 0, &n, done, p);
    refused(p, EBADF);
    closeFile(later);
  }

  /* More than 16 groups: the first 16 are taken, nothing beyond the record is read. */
  DizCreds many = {0, 1000, {0}};
  for (int i = 0; i < 16; i++) many.gids[i] = (uint32_t)getgid();
  many.uid = (uint32_t)getuid();
  p = begin("walk with many groups");
  calls->pathWalk(fs, "/refusals", 1, 0, 0, 0, &walk, &many, done, p);
  entered();
  CHECK(await(p, kExecutor) == 0 && walk.fid.cid != 0, "walk with many groups", p->err, 0);

  /* The access checked is that of the credentials given, else the caller's: the file is 0644. */
  DizCreds other = {12345, 1, {12345}};
  const struct {
    int flags;
    DizCreds* creds;
    int err;
  } kOpens[] = {{O_RDWR, &other, EACCES},
                {O_RDONLY, &other, 0},
                {O_RDWR, NULL, 0},
                {O_CREAT | O_RDWR, &other, 0}};
  for (size_t i = 0; i < sizeof kOpens / sizeof kOpens[0]; i++) {
    uint64_t opened = 0;
    p = begin("openFid as someone");
    calls->openFid(fs, &walk.fid, kOpens[i].flags, &opened, kOpens[i].creds, done, p);
    entered();
    CHECK(await(p, kQueue) == kOpens[i].err, "openFid's access", p->err, i);
    CHECK((opened != 0) == (kOpens[i].err == 0), "openFid's handle", opened != 0, i);
    if (opened != 0) closeFile(opened);
  }

  /* A compressed file is made as asked, opens, and is dropped again. */
  DizFid made = danglingOf(fs, walk.fid.cid, 1, 2);
  uint64_t opened = 0;
  p = begin("openFid of a new file");
  calls->openFid(fs, &made, O_RDWR, &opened, NULL, done, p);
  entered();
  CHECK(await(p, kQueue) == 0 && opened != 0, "openFid of a new file", p->err, 0);
  closeFile(opened);
  p = begin("deleteFid");
  calls->deleteFid(fs, &made, 0, done, p);
  entered();
  CHECK(await(p, kQueue) == 0, "deleteFid", p->err, 0);
  checkAllOnce();
  return 0;
}

/* A 0 in place of a file-system or open-file handle. Two entries give it a meaning: an open by
 * path opens in the cluster that the path names (the default one unless it begins with
 * "/vekt/NAME"), and a stat by path finds no file. Every other entry refuses it as any other bad
 * argument, with EINVAL before it returns; each row gives the entry arguments that are all sound
 * but the handle, so that only the handle can be at fault. */
static DizFid zeroFid;
static char zeroBuf[16];
static struct iovec zeroIov = {zeroBuf, sizeof zeroBuf};
static unsigned char zeroRequest[4];
/* Every result that the entries below could write, filled before each with a mark. */
static struct {
  uint64_t out[4];
  uint64_t handle;
  ssize_t count;
  char* text;
  bool flag;
  int length;
  uint32_t itype;
  DizFid made;
  uint64_t snap;
  DizFid fids[2];
  DizPathWalkResultWA walk;
  DizGetPathFromFidWA path;
} zero, zeroMarked;

static void ignoreBytes(int length, void* bytes, void* arg) {
  (void)bytes, (void)arg;
  CHECK(0, "reply bytes for a refused request", length, 0);
}

static void zeroOpenFid(Pending* p) {
  calls->openFid(0, &zeroFid, O_RDONLY, &zero.handle, NULL, done, p);
}
static void zeroStatFid(Pending* p) {
  calls->statFid(0, &zeroFid, &zero.out[0], &zero.out[1], &zero.out[2], &zero.out[3], done, p);
}
static void zeroStatOpen(Pending* p) {
  calls->statFid(0, NULL, &zero.out[0], &zero.out[1], &zero.out[2], &zero.out[3], done, p);
}
static void zeroSyncFid(Pending* p) {
  calls->syncFileAndConfirm(0, &zeroFid, NULL, 0, &zero.out[0], &zero.out[1], &zero.out[2],
                            &zero.out[3], done, p);
}
static void zeroSyncOpen(Pending* p) {
  calls->syncFileAndConfirm(0, NULL, NULL, 0, &zero.out[0], &zero.out[1], &zero.out[2],
                            &zero.out[3], done, p);
}
static void zeroPathOfFid(Pending* p) { calls->getPathFromFid(0, &zeroFid, &zero.path, done, p); }
static void zeroDeleteFid(Pending* p) { calls->deleteFid(0, &zeroFid, 0, done, p); }
static void zeroDangling(Pending* p) {
  calls->createDanglingFid(0, zeroFid.cid, NULL, 1, 8, 31, 0, 1 << 20, &zero.made, &zero.snap, done,
                           p);
}
static void zeroPathWalk(Pending* p) {
  calls->pathWalk(0, "/zero-made", 1, 0, 0, 0, &zero.walk, NULL, done, p);
}
static void zeroBucket(Pending* p) {
  calls->createBucket(0, NULL, "zb", "zd", "za", 7, false, 0, &zero.flag, &zero.text, done, p);
}
static void zeroNoBucket(Pending* p) { calls->removeBucket(0, "zb", "zd", &zero.text, done, p); }
static void zeroAccount(Pending* p) {
  calls->createAccount(0, "zd", "za", zeroRequest, 0, &zero.text, done, p);
}
static void zeroNoAccount(Pending* p) { calls->deleteAccount(0, "zd", "za", &zero.text, done, p); }
static void zeroToFsrv(Pending* p) {
  calls->sendRequestToFsrv(0, &zeroFid, 28, 1, zeroRequest, sizeof zeroRequest, ignoreBytes, NULL,
                           done, p);
}
static void zeroToService(Pending* p) {
  calls->sendRequestToLocalService(0, 5660, 28, 1, zeroRequest, sizeof zeroRequest, ignoreBytes,
                                   NULL, done, p);
}
static void zeroAdvise(Pending* p) { calls->adviseFid(0, &zeroFid, 0, 4096, true, done, p); }
static void zeroImport(Pending* p) { calls->importFileChunks(0, &zeroFid, 1, 65536, done, p); }
static void zeroInterfaces(Pending* p) { calls->getInterfaces(0, ignoreBytes, NULL, done, p); }
static void zeroVips(Pending* p) { calls->getVipInterfaces(0, ignoreBytes, NULL, done, p); }
static void zeroFetchFids(Pending* p) {
  calls->fetchFids(0, &zeroFid, 0, 2, zero.fids, &zero.flag, done, p);
}
static void zeroAssign(Pending* p) {
  proxyCalls->containerAssign(0, 1, false, NULL, 0, &zero.text, &zero.length, done, p);
}
static void zeroToZivu(Pending* p) {
  proxyCalls->sendRequestToZivu(0, 2345, 1, zeroRequest, sizeof zeroRequest, ignoreBytes, NULL,
                                done, p);
}
static void zeroRead(Pending* p) { calls->fileRead(0, &zeroIov, 1, 0, &zero.count, done, p); }
static void zeroWrite(Pending* p) {
  calls->fileWrite(0, &zeroIov, 1, 0, &zero.count, true, done, p);
}
static void zeroClose(Pending* p) { calls->fileClose(0, done, p); }
static void zeroStatFile(Pending* p) {
  calls->statFile(0, "/zero-made", &zero.out[0], &zero.out[1], &zero.out[2], &zero.out[3],
                  &zero.itype, &zero.made, (DizCreds){0, 0, {0}}, done, p);
}

static int zeroHandles(const char* cluster) {
  const uint64_t fs = getFS();
  /* Opened without a handle: in the default cluster, or in the one the path names. */
  char named[256];
  snprintf(named, sizeof named, "/vekt/%s/zero-named", cluster);
  const struct {
    const char* path;
    const char* made; /* What the file-system handle then finds, if anything. */
    int err;
  } kOpens[] = {{"/zero-made", "/zero-made", 0},
                {named, "/zero-named", 0},
                {"/vekt/no.such.cluster.invalid/zero", NULL, ENOENT},
                {"zero-relative", NULL, EINVAL}};
  for (size_t i = 0; i < sizeof kOpens / sizeof kOpens[0]; i++) {
    const uint64_t fh = openPath(0, kOpens[i].path, O_CREAT | O_RDWR, kOpens[i].err);
    if (fh != 0) closeFile(fh);
    if (kOpens[i].made == NULL) continue;
    uint32_t itype = 0;
    Pending* p = begin("stat of a file opened without a handle");
    calls->statFile(fs, kOpens[i].made, &zero.out[0], &zero.out[1], &zero.out[2], &zero.out[3],
                    &itype, &zeroFid, (DizCreds){0, 0, {0}}, done, p);
    entered();
    CHECK(await(p, kExecutor) == 0 && itype >> 16 == 1, "made without a handle", p->err, i);
  }

  const struct {
    const char* entry;
    void (*call)(Pending*);
    int err;
    enum Where where;
  } kRows[] = {
      {"statFile", zeroStatFile, ENOENT, kExecutor},
      {"openFid", zeroOpenFid, EINVAL, kInline},
      {"statFid by fid", zeroStatFid, EINVAL, kInline},
      {"statFid of an open file", zeroStatOpen, EINVAL, kInline},
      {"syncFileAndConfirm by fid", zeroSyncFid, EINVAL, kInline},
      {"syncFileAndConfirm of an open file", zeroSyncOpen, EINVAL, kInline},
      {"getPathFromFid", zeroPathOfFid, EINVAL, kInline},
      {"deleteFid", zeroDeleteFid, EINVAL, kInline},
      {"createDanglingFid", zeroDangling, EINVAL, kInline},
      {"pathWalk", zeroPathWalk, EINVAL, kInline},
      {"createBucket", zeroBucket, EINVAL, kInline},
      {"removeBucket", zeroNoBucket, EINVAL, kInline},
      {"createAccount", zeroAccount, EINVAL, kInline},
      {"deleteAccount", zeroNoAccount, EINVAL, kInline},
      {"sendRequestToFsrv", zeroToFsrv, EINVAL, kInline},
      {"sendRequestToLocalService", zeroToService, EINVAL, kInline},
      {"adviseFid", zeroAdvise, EINVAL, kInline},
      {"importFileChunks", zeroImport, EINVAL, kInline},
      {"getInterfaces", zeroInterfaces, EINVAL, kInline},
      {"getVipInterfaces", zeroVips, EINVAL, kInline},
      {"fetchFids", zeroFetchFids, EINVAL, kInline},
      {"containerAssign", zeroAssign, EINVAL, kInline},
      {"sendRequestToZivu", zeroToZivu, EINVAL, kInline},
      {"fileRead", zeroRead, EINVAL, kInline},
      {"fileWrite", zeroWrite, EINVAL, kInline},
      {"fileClose", zeroClose, EINVAL, kInline},
  };
  memset(&zeroMarked, 0x77, sizeof zeroMarked);
  for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; i++) {
    zero = zeroMarked;
    Pending* p = begin(kRows[i].entry);
    kRows[i].call(p);
    entered();
    const int err = await(p, kRows[i].where);
    if (err != kRows[i].err) printf("%s with 0: %d\n", kRows[i].entry, err);
    CHECK(err == kRows[i].err, "an entry given 0", err, kRows[i].err);
    /* Nothing is written through a result pointer. */
    CHECK(memcmp(&zero, &zeroMarked, sizeof zero) == 0, "a result written", i, 0);
  }
  /* Entries without a callback ignore a 0, as any handle they cannot use. */
  calls->setRdmaTransport(0, true);
  calls->invalClntCaches(0, "zb", 2, "/zb", 3, &zeroFid, &zeroFid);
  checkAllOnce();
  return 0;
}

/* What the process holds that a server must have back once its files are closed: descriptors
 * that are not connections (files, pipes, event fds), connections to the nodes with those whose
 * far end has closed, and the library's threads, which are those not named as the program. */
enum { kMaxSockets = 4096, kMaxThreadNames = 256 };

typedef struct Holdings {
  int files, connections, halfClosed, threads;
  /* The threads by name, for a failure's text. */
  int names;
  char name[kMaxThreadNames][16];
  int count[kMaxThreadNames];
} Holdings;

static void printThreads(FILE* to, const char* what, const Holdings* held) {
  fprintf(to, "%s:", what);
  for (int i = 0; i < held->names; i++) fprintf(to, " %d %s", held->count[i], held->name[i]);
  fprintf(to, "\n");
}

static Holdings holdings(void) {
  static Holdings held;
  memset(&held, 0, sizeof held);
  /* The socket inodes of TCP connections, with whether the peer has closed its end. */
  static unsigned long inodes[kMaxSockets];
  static int closedByPeer[kMaxSockets];
  int sockets = 0;
  const char* tables[] = {"/proc/self/net/tcp", "/proc/self/net/tcp6"};
  for (int t = 0; t < 2; t++) {
    FILE* in = fopen(tables[t], "r");
    if (in == NULL) continue;
    char line[512];
    if (fgets(line, sizeof line, in) == NULL) line[0] = 0; /* The heading. */
    while (sockets < kMaxSockets && fgets(line, sizeof line, in) != NULL) {
      unsigned state = 0;
      unsigned long inode = 0;
      if (sscanf(line, "%*s %*s %*s %x %*s %*s %*s %*s %*s %lu", &state, &inode) != 2) continue;
      inodes[sockets] = inode;
      closedByPeer[sockets++] = state == 8; /* CLOSE_WAIT */
    }
    fclose(in);
  }
  DIR* fds = opendir("/proc/self/fd");
  CHECK(fds != NULL, "descriptors", errno, 0);
  for (struct dirent* entry; (entry = readdir(fds)) != NULL;) {
    if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(fds)) continue;
    char path[300], target[128];
    snprintf(path, sizeof path, "/proc/self/fd/%s", entry->d_name);
    const ssize_t n = readlink(path, target, sizeof target - 1);
    if (n < 0) continue;
    target[n] = 0;
    unsigned long inode = 0;
    int tcp = -1;
    if (sscanf(target, "socket:[%lu]", &inode) == 1) {
      for (int i = 0; i < sockets && tcp < 0; i++) {
        if (inodes[i] == inode) tcp = i;
      }
    }
    if (tcp < 0) {
      held.files++;
    } else {
      held.connections++;
      held.halfClosed += closedByPeer[tcp];
    }
  }
  closedir(fds);
  char program[32] = {0};
  FILE* comm = fopen("/proc/self/comm", "r");
  if (comm != NULL) {
    if (fgets(program, sizeof program, comm) == NULL) program[0] = 0;
    fclose(comm);
  }
  DIR* tasks = opendir("/proc/self/task");
  CHECK(tasks != NULL, "threads", errno, 0);
  for (struct dirent* entry; (entry = readdir(tasks)) != NULL;) {
    if (entry->d_name[0] == '.') continue;
    char path[300], name[32] = {0};
    snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
    FILE* in = fopen(path, "r");
    if (in == NULL) continue; /* The thread has ended. */
    if (fgets(name, sizeof name, in) == NULL) name[0] = 0;
    fclose(in);
    if (strcmp(name, program) == 0) continue;
    held.threads++;
    name[strcspn(name, "\n")] = 0;
    int i = 0;
    while (i < held.names && strcmp(held.name[i], name) != 0) i++;
    if (i == kMaxThreadNames) continue;
    if (i == held.names) {
      name[sizeof held.name[0] - 1] = 0; /* A thread's name has at most 15 characters. */
      memcpy(held.name[held.names++], name, sizeof held.name[0]);
    }
    held.count[i]++;
  }
  closedir(tasks);
  return held;
}

/* Fails unless the process holds no more than `start` did within `seconds`: idle threads of the
 * library end a while after their last work, and connections that a node closed go once the
 * library notices. */
static void returned(const Holdings* start, int seconds) {
  Holdings now = holdings();
  for (int tries = 0; tries < seconds * 10; tries++) {
    if (now.files <= start->files && now.threads <= start->threads && now.halfClosed == 0) return;
    usleep(100 * 1000);
    now = holdings();
  }
  printf(
      "the server holds %d descriptors, %d connections (%d closed by the peer) and %d threads,"
      " but held %d descriptors and %d threads\n",
      now.files, now.connections, now.halfClosed, now.threads, start->files, start->threads);
  printThreads(stdout, "threads at the start", start);
  printThreads(stdout, "threads at the end", &now);
  fail("holdings at the end", now.threads - start->threads, now.files - start->files);
}

/* The model of one dangling file. */
typedef struct File {
  DizFid fid;
  uint64_t fh;    /* 0 when closed. */
  int handedOver; /* Writes handed over since the last drain. */
  int deleted;
  long size;
  unsigned char* bytes;
} File;

enum { kFiles = 5, kMaxSize = 3 << 20, kMaxWrite = 300000, kChunk64K = 65536 };
static File files[kFiles];
static unsigned char scratch[kMaxWrite + 200];

static void fill(unsigned char* to, long n) {
  for (long i = 0; i < n; i++) to[i] = (unsigned char)random64();
}

static void applyWrite(File* f, long offset, const unsigned char* from, long n) {
  memmove(f->bytes + offset, from, (size_t)n);
  if (offset + n > f->size) f->size = offset + n;
}

static void writeBytes(File* f, long offset, unsigned char* from, long n) {
  struct iovec iov = {from, (size_t)n};
  ssize_t written = 7;
  Pending* p = begin("waiting write");
  calls->fileWrite(f->fh, &iov, 1, offset, &written, true, done, p);
  entered();
  CHECK(await(p, kQueue) == 0 && written == n, "waiting write", p->err, written);
  applyWrite(f, offset, from, n);
}

static void waitingWrite(File* f, long offset, long n) {
  fill(scratch, n);
  writeBytes(f, offset, scratch, n);
}

/* Until every write handed over has completed: with no write allowed in flight, a waiting
 * write's callback comes only when none is. */
static void drain(File* f) {
  if (f->handedOver == 0) return;
  const int32_t limit = *writeLimit;
  *writeLimit = 0;
  /* The byte that the model says is there, so the bytes do not change. */
  const long at = f->size > 0 ? below(f->size) : 0;
  unsigned char same = f->bytes[at];
  writeBytes(f, at, &same, 1);
  *writeLimit = limit;
  f->handedOver = 0;
}

static void handOver(File* f, long offset, long n) {
  uint64_t page = 0;
  int got = 0;
  Pending* p = begin("take a page to write");
  shmem->getSharedMemPages(1, &page, &got, done, p);
  entered();
  if (await(p, kInline) == ENOMEM) {
    drain(f);
    return;
  }
  CHECK(p->err == 0 && got == 1, "page to write", p->err, got);
  unsigned char* data = (unsigned char*)(uintptr_t)page;
  fill(data, n);
  applyWrite(f, offset, data, n); /* The page is the library's once handed over. */
  struct iovec iov = {data, (size_t)n};
  ssize_t written = 0;
  p = begin("handed-over write");
  calls->fileWrite(f->fh, &iov, 1, offset, &written, false, done, p);
  entered();
  /* Under the limit the callback comes at once; over it, from the file's queue. */
  int err = calledInline(p) ? await(p, kInline) : await(p, kQueue);
  CHECK(err == 0 && written == n, "handed-over write", err, written);
  f->handedOver++;
}

static void readBack(File* f) {
  drain(f);
  long offset = below(f->size + 100);
  long n = 1 + below(kMaxWrite);
  static unsigned char got[kMaxWrite];
  struct iovec iov = {got, (size_t)n};
  ssize_t count = -5;
  Pending* p = begin("read");
  calls->fileRead(f->fh, &iov, 1, offset, &count, done, p);
  entered();
  long expect = offset >= f->size ? 0 : (f->size - offset < n ? f->size - offset : n);
  int err = await(p, kQueue);
  /* A read whose reply fails its checksums again once retried ends with EIO; nothing changes. */
  if (err == EIO && damagedReplies) {
    eioReads++;
    return;
  }
  CHECK(err == 0 && count == expect, "read's count", err, count - expect);
  CHECK(memcmp(got, f->bytes + offset, (size_t)expect) == 0, "read's bytes", offset, expect);
}

static void statFid(uint64_t fs, File* f, int byHandle) {
  uint64_t lblocks = 0, nblocks = 0, mtime = 0, size = 0;
  Pending* p = begin("statFid");
  if (byHandle) {
    calls->statFid(f->fh, NULL, &lblocks, &nblocks, &mtime, &size, done, p);
  } else {
    calls->statFid(fs, &f->fid, &lblocks, &nblocks, &mtime, &size, done, p);
  }
  entered();
  int err = calledInline(p) ? await(p, kInline) : await(p, kQueue);
  CHECK(err == 0, "statFid", err, byHandle);
  /* Data still buffered here is not yet in the server's size. */
  if (f->fh == 0) CHECK((long)size == f->size, "size of a closed file", (long)size, f->size);
}

static void openFid(uint64_t fs, File* f) {
  static const int kFlags[] = {O_RDONLY, O_WRONLY, O_RDWR, O_CREAT | O_RDWR};
  uint64_t fh = 0;
  Pending* p = begin("openFid");
  calls->openFid(fs, &f->fid, kFlags[below(4)], &fh, NULL, done, p);
  entered();
  int err = await(p, kQueue);
  if (f->deleted) {
    CHECK(err != 0 && fh == 0, "open of a deleted file", err, fh != 0);
    return;
  }
  CHECK(err == 0 && fh != 0, "openFid", err, 0);
  f->fh = fh;
}

static void closeDangling(File* f) {
  drain(f);
  closeFile(f->fh);
  f->fh = 0;
}

static void deleteDangling(uint64_t fs, File* f) {
  Pending* p = begin("deleteFid");
  calls->deleteFid(fs, &f->fid, 0, done, p);
  entered();
  CHECK(await(p, kQueue) == 0, "deleteFid", p->err, 0);
  f->deleted = 1;
}

/* A file by path, through every path entry, checked against what it was given. */
static void byPath(uint64_t fs) {
  char name[64];
  snprintf(name, sizeof name, "/mix/%lu/f%ld", seed, step);
  uint64_t fh = openPath(fs, name, O_CREAT | O_EXCL | O_RDWR, 0);
  File f = {{0, 0, 0}, fh, 0, 0, 0, calloc(kMaxSize, 1)};
  long n = 1 + below(kMaxWrite);
  waitingWrite(&f, 0, n);
  closeFile(fh);
  openPath(fs, name, O_CREAT | O_EXCL | O_RDWR, EEXIST);

  uint64_t lblocks = 0, nblocks = 0, mtime = 0, size = 0;
  uint32_t itype = 0;
  DizFid fid = {0, 0, 0};
  DizCreds creds = {0, -1, {0}};
  Pending* p = begin("statFile");
  calls->statFile(fs, name, &lblocks, &nblocks, &mtime, &size, &itype, &fid, creds, done, p);
  entered();
  CHECK(await(p, kExecutor) == 0 && (long)size == n && itype >> 16 == 1 && fid.cid != 0, "statFile",
        p->err, (long)size - n);

  DizPathWalkResultWA walk;
  memset(&walk, 0, sizeof walk);
  p = begin("pathWalk");
  calls->pathWalk(fs, name, 1, 0, below(2), 0, &walk, NULL, done, p);
  entered();
  CHECK(await(p, kExecutor) == 0 && walk.fid.cinum == fid.cinum && walk.fid.uniq == fid.uniq &&
            walk.fileSize == size && walk.trailpath == NULL,
        "pathWalk", p->err, walk.fid.cinum);

  DizGetPathFromFidWA path = {NULL};
  p = begin("getPathFromFid");
  p->source = &path.path;
  calls->getPathFromFid(fs, &fid, &path, done, p);
  entered();
  CHECK(await(p, kExecutor) == 0 && p->copy != NULL, "getPathFromFid", p->err, 0);
  if (strcmp(p->copy, name) != 0) printf("path of %s: %s\n", name, p->copy);
  CHECK(strcmp(p->copy, name) == 0, "getPathFromFid's path", 0, 0);

  /* Reopened read-only by path, its bytes are what was written. */
  fh = openPath(fs, name, O_RDONLY, 0);
  f.fh = fh;
  readBack(&f);
  closeFile(fh);
  free(f.bytes);

  p = begin("statFile of a missing path");
  uint64_t untouched = 77;
  calls->statFile(fs, "/mix/none", &untouched, &untouched, &untouched, &untouched, &itype, NULL,
                  creds, done, p);
  entered();
  CHECK(await(p, kExecutor) == ENOENT && untouched == 77, "missing path", p->err, untouched);
}

/* The fid of a path. */
static DizFid fidOf(uint64_t fs, const char* path) {
  DizPathWalkResultWA walk;
  memset(&walk, 0, sizeof walk);
  Pending* p = begin("pathWalk");
  calls->pathWalk(fs, path, 1, 0, 0, 0, &walk, NULL, done, p);
  entered();
  CHECK(await(p, kExecutor) == 0 && walk.fid.cid != 0, "fid of a path", p->err, 0);
  return walk.fid;
}

static int syncAndConfirm(uint64_t fh, DizFid* fid, DizFid* parent, uint64_t* size) {
  uint64_t lblocks = 0, nblocks = 0, mtime = 0;
  Pending* p = begin("syncFileAndConfirm");
  calls->syncFileAndConfirm(fh, fid, parent, 0, &lblocks, &nblocks, &mtime, size, done, p);
  entered();
  return await(p, kQueue);
}

/* The model of the mix's table: rows "r00" to "r11" of family "cf", each absent or with one cell
 * "q" whose value the model holds; written, read and deleted through the flat table entries. */
enum { kRows = 12, kMaxValue = 40 };
static const char kTableFamily[] = "cf";
static const char kTableQualifier[] = "q";
static char tableName[64];
static uint64_t tableClient;
static char tableValues[kRows][kMaxValue];
static int tablePresent[kRows];

/* One send's record, and what its callback saw, copied while the rows were the library's: each
 * row's key and the value of its cell "q" ("" without one). */
typedef struct TableCall {
  Pending* p;
  DizVdbResultsWA wa;
  int rows;
  int cells[kRows + 1];
  char keys[kRows + 1][8];
  char values[kRows + 1][kMaxValue];
  int tooMany;
  struct TableCall* next;
} TableCall;

static TableCall* tableCalls; /* Every record made, newest first. */

static struct iovec bytesOf(const char* text) {
  struct iovec iov = {(void*)text, strlen(text)};
  return iov;
}

static void rowKey(char* to, int row) { snprintf(to, 8, "r%02d", row); }

static void tableDone(void* arg, int err) {
  TableCall* t = arg;
  for (int32_t i = 0; i < t->wa.numResults; i++) {
    if (t->rows > kRows) {
      t->tooMany = 1;
      break;
    }
    const VdbResult* row = &t->wa.results[i];
    const size_t keyLen = row->keyLen < 7 ? row->keyLen : 7;
    memcpy(t->keys[t->rows], row->key == NULL ? (const uint8_t*)"" : row->key, keyLen);
    t->keys[t->rows][keyLen] = 0;
    t->values[t->rows][0] = 0;
    t->cells[t->rows] = (int)row->cellCount;
    for (size_t c = 0; c < row->cellCount; c++) {
      const hb_cell_t* cell = row->cells[c];
      if (cell->qualifier_len != 1 || cell->qualifier[0] != 'q') continue;
      const size_t n = cell->value_len < kMaxValue - 1 ? cell->value_len : kMaxValue - 1;
      memcpy(t->values[t->rows], cell->value, n);
      t->values[t->rows][n] = 0;
    }
    t->rows++;
  }
  done(t->p, err);
}

/* A record of its own for each send, kept until the end as its Pending is: a callback that came a
 * second time, late, would otherwise be taken for the next send's. */
static TableCall* tableCall(const char* what) {
  TableCall* call = calloc(1, sizeof *call);
  CHECK(call != NULL, "a table call's record", 0, 0);
  call->p = begin(what);
  call->next = tableCalls;
  tableCalls = call;
  return call;
}

/* The table's answer once the send has returned: from a table worker, or at once on this thread
 * for a failure found before anything was sent. */
static int awaitTable(TableCall* t, int32_t sent) {
  entered();
  CHECK(sent == 0, "a table send's result", sent, 0);
  const int err = calledInline(t->p) ? await(t->p, kInline) : await(t->p, kTableWorker);
  CHECK(!t->tooMany, "rows handed over", t->wa.numResults, kRows);
  return err;
}

/* The row as the table holds it, checked against the model. */
static void checkRow(const TableCall* t, int at, int row, const char* what) {
  char key[8];
  rowKey(key, row);
  if (!tablePresent[row]) {
    CHECK(t->cells[at] == 0, what, row, t->cells[at]);
    return;
  }
  if (strcmp(t->keys[at], key) != 0 || strcmp(t->values[at], tableValues[row]) != 0) {
    printf("%s of %s: \"%s\" \"%s\", the model's \"%s\"\n", what, key, t->keys[at], t->values[at],
           tableValues[row]);
  }
  CHECK(strcmp(t->keys[at], key) == 0 && strcmp(t->values[at], tableValues[row]) == 0, what, row,
        at);
}

static void tablePut(int row) {
  char key[8], value[kMaxValue];
  rowKey(key, row);
  snprintf(value, sizeof value, "%lu-%ld-%ld", seed, step, below(1000000));
  uint64_t put = 0;
  CHECK(vdbCalls->vdbPutCreate(bytesOf(key), &put) == 0 && put != 0, "table put", 0, 0);
  CHECK(vdbCalls->vdbPutSetTableName(put, bytesOf(tableName)) == 0, "put's table", 0, 0);
  CHECK(vdbCalls->vdbPutSetBufferable((void*)(uintptr_t)put, false) == 0, "unbuffered", 0, 0);
  CHECK(vdbCalls->vdbPutAddColumn(put, bytesOf(kTableFamily), bytesOf(kTableQualifier),
                                  bytesOf(value)) == 0,
        "put's cell", 0, 0);
  TableCall* t = tableCall("table put");
  const int err = awaitTable(t, vdbCalls->vdbPutSend(tableClient, put, t, &t->wa));
  CHECK(err == 0, "table put", err, row);
  strcpy(tableValues[row], value);
  tablePresent[row] = 1;
}

static void tableDelete(int row) {
  char key[8];
  rowKey(key, row);
  uint64_t del = 0;
  CHECK(vdbCalls->vdbDeleteCreate(bytesOf(key), &del) == 0 && del != 0, "table delete", 0, 0);
  CHECK(vdbCalls->vdbDeleteSetTable(del, bytesOf(tableName)) == 0, "delete's table", 0, 0);
  CHECK(vdbCalls->vdbPutSetBufferable((void*)(uintptr_t)del, false) == 0, "unbuffered", 0, 0);
  TableCall* t = tableCall("table delete");
  const int err = awaitTable(t, vdbCalls->vdbDeleteSend(tableClient, del, t, &t->wa));
  CHECK(err == 0, "table delete", err, row);
  tablePresent[row] = 0;
}

static void tableGet(int row) {
  char key[8];
  rowKey(key, row);
  uint64_t get = 0;
  CHECK(vdbCalls->vdbGetCreate(bytesOf(key), &get) == 0 && get != 0, "table get", 0, 0);
  CHECK(vdbCalls->vdbGetSetTableName(get, bytesOf(tableName)) == 0, "get's table", 0, 0);
  TableCall* t = tableCall("table get");
  const int err = awaitTable(t, vdbCalls->vdbGetSend(tableClient, get, t, &t->wa));
  CHECK(err == 0 && t->rows == 1, "table get", err, t->rows);
  checkRow(t, 0, row, "table get");
}

static void tableMultiGet(void) {
  const int n = 1 + (int)below(4);
  int rows[4];
  char keys[4][8];
  struct iovec iovs[4];
  struct iovec* keyList[4];
  for (int i = 0; i < n; i++) {
    rows[i] = (int)below(kRows);
    rowKey(keys[i], rows[i]);
    iovs[i] = bytesOf(keys[i]);
    keyList[i] = &iovs[i];
  }
  uint64_t multiget = 0;
  CHECK(vdbCalls->vdbMultiGetCreate(keyList, n, &multiget) == 0 && multiget != 0, "multiget", n, 0);
  CHECK(vdbCalls->vdbMultiGetSetTableName(multiget, bytesOf(tableName)) == 0, "multiget's table", 0,
        0);
  TableCall* t = tableCall("table multiget");
  const int err = awaitTable(t, vdbCalls->vdbMultiGetSend(tableClient, multiget, t, &t->wa));
  CHECK(err == 0 && t->rows == n, "table multiget", err, t->rows - n);
  for (int i = 0; i < n; i++) checkRow(t, i, rows[i], "table multiget");
}

static void scannerGone(int32_t err, void* handle, void* context) {
  (void)handle;
  done(context, err);
}

/* The rows of a range in key order, in batches of a few, against the model's rows there. */
static void tableScan(void) {
  const int from = (int)below(kRows), to = from + 1 + (int)below(kRows - from);
  char start[8], end[8];
  rowKey(start, from);
  rowKey(end, to);
  uint64_t scanner = 0;
  CHECK(vdbCalls->vdbScannerCreate(tableClient, &scanner) == 0 && scanner != 0, "scanner", 0, 0);
  CHECK(vdbCalls->vdbScannerSetTable(scanner, bytesOf(tableName)) == 0, "scanner's table", 0, 0);
  CHECK(vdbCalls->vdbScannerSetMaxRows((void*)(uintptr_t)scanner, 1 + (uint32_t)below(5)) == 0,
        "scanner's batch", 0, 0);
  CHECK(vdbCalls->vdbScannerSetStartRowKey(scanner, bytesOf(start)) == 0, "scan's start", 0, 0);
  /* "r12" is past every row: the range then runs to the table's end, as without an end. */
  if (to < kRows || below(2) == 0) {
    CHECK(vdbCalls->vdbScannerSetEndRowKey(scanner, bytesOf(end)) == 0, "scan's end", 0, 0);
  }
  int next = from;
  for (int batches = 0;; batches++) {
    CHECK(batches <= kRows, "scan's batches", batches, 0);
    TableCall* t = tableCall("table scan");
    const int err = awaitTable(t, vdbCalls->vdbScannerNext(scanner, t, &t->wa));
    CHECK(err == 0, "table scan", err, batches);
    if (t->rows == 0) break;
    for (int i = 0; i < t->rows; i++) {
      while (next < to && !tablePresent[next]) next++;
      CHECK(next < to, "a scanned row past the model's", i, next);
      checkRow(t, i, next, "table scan");
      next++;
    }
  }
  while (next < to && !tablePresent[next]) next++;
  CHECK(next == to, "a row the scan did not hand over", next, to);
  Pending* p = begin("scanner's destroy");
  CHECK(vdbCalls->vdbScannerDestroy((void*)(uintptr_t)scanner, scannerGone, p) == 0,
        "scanner's destroy", 0, 0);
  entered();
  CHECK((calledInline(p) ? await(p, kInline) : await(p, kTableWorker)) == 0, "scanner's destroy",
        p->err, 0);
}

static void tableStep(void) {
  const int row = (int)below(kRows);
  switch (below(6)) {
    case 0:
    case 1:
      tablePut(row);
      break;
    case 2:
      tableDelete(row);
      break;
    case 3:
      tableGet(row);
      break;
    case 4:
      tableMultiGet();
      break;
    case 5:
      tableScan();
      break;
  }
}

/* A connection, an admin and a table client on the default cluster, and the mix's own table. */
static void openTable(uint64_t* conn, uint64_t* admin) {
  vdbCalls->cgoCallback = tableDone;
  uint64_t fileClient = 0;
  CHECK(vdbCalls->vdbConnectionCreate(NULL, NULL, conn, &fileClient) == 0 && fileClient != 0,
        "table connection", 0, 0);
  CHECK(vdbCalls->vdbAdminCreate(*conn, admin) == 0, "table admin", 0, 0);
  CHECK(vdbCalls->vdbClientCreate(*conn, &tableClient) == 0, "table client", 0, 0);
  uint64_t coldesc = 0;
  CHECK(vdbCalls->vdbColdescCreate(bytesOf(kTableFamily), &coldesc) == 0, "family", 0, 0);
  snprintf(tableName, sizeof tableName, "/mix/t%lu", seed);
  const int err = vdbCalls->vdbTableCreate(*admin, bytesOf(""), bytesOf(tableName), &coldesc, 1);
  CHECK(err == 0, "table create", err, 0);
  CHECK(vdbCalls->vdbColdescDestroy((void*)(uintptr_t)coldesc) == 0, "family's destroy", 0, 0);
}

static void tableHandleGone(int32_t err, void* handle, void* context) {
  (void)handle;
  done(context, err);
}

static void closeTable(uint64_t conn, uint64_t admin) {
  Pending* p = begin("table client's destroy");
  CHECK(vdbCalls->vdbClientDestroy((void*)(uintptr_t)tableClient, tableHandleGone, p) == 0,
        "table client's destroy", 0, 0);
  entered();
  CHECK((calledInline(p) ? await(p, kInline) : await(p, kTableWorker)) == 0,
        "table client's destroy", p->err, 0);
  p = begin("table admin's destroy");
  CHECK(vdbCalls->vdbAdminDestroy((void*)(uintptr_t)admin, tableHandleGone, p) == 0,
        "table admin's destroy", 0, 0);
  entered();
  CHECK((calledInline(p) ? await(p, kInline) : await(p, kTableWorker)) == 0,
        "table admin's destroy", p->err, 0);
  CHECK(vdbCalls->vdbConnectionDestroy((void*)(uintptr_t)conn) == 0, "connection's destroy", 0, 0);
}

static int mix(long rounds, int counted) {
  CHECK(calls->fsAsyncInit(8) == 0, "fsAsyncInit", 0, 0);
  const uint64_t fs = getFS();
  const int pagesAtStart = freePages(pageList, kMaxPages);
  CHECK(pagesAtStart > 8, "pages at start", pagesAtStart, 0);
  *writeLimit = 4;

  uint64_t fh = openPath(fs, "/mix/anchor", O_CREAT | O_RDWR, 0);
  uint64_t lblocks, nblocks, mtime, size;
  uint32_t itype;
  DizFid anchor = {0, 0, 0};
  DizCreds none = {0, -1, {0}};
  Pending* p = begin("statFile of the anchor");
  calls->statFile(fs, "/mix/anchor", &lblocks, &nblocks, &mtime, &size, &itype, &anchor, none, done,
                  p);
  entered();
  CHECK(await(p, kExecutor) == 0 && anchor.cid != 0, "anchor", p->err, 0);
  /* A write starts the thread that flushes idle buffers, which the library keeps from then on, so
   * that it is there when the holdings are counted. */
  unsigned char byte = 0;
  struct iovec one = {&byte, 1};
  ssize_t written = 0;
  p = begin("write of the anchor");
  calls->fileWrite(fh, &one, 1, 0, &written, true, done, p);
  entered();
  CHECK(await(p, kQueue) == 0 && written == 1, "write of the anchor", p->err, written);
  closeFile(fh);
  /* The table's connection starts threads of its own, and a first put and scan the pools that
   * serve them, which the library then keeps. */
  uint64_t conn = 0, admin = 0;
  openTable(&conn, &admin);
  tablePut(0);
  tableScan();
  static Holdings start;
  start = holdings();

  for (int i = 0; i < kFiles; i++) files[i].bytes = calloc(kMaxSize, 1);
  for (step = 0; step < rounds; step++) {
    if (below(5) == 0) {
      tableStep();
      continue;
    }
    File* f = &files[below(kFiles)];
    if (f->fid.cid == 0 || f->deleted) {
      memset(f->bytes, 0, kMaxSize);
      f->fid = danglingIn(fs, anchor.cid);
      f->deleted = 0, f->size = 0, f->fh = 0, f->handedOver = 0;
      continue;
    }
    if (f->fh == 0) {
      if (below(8) == 0) {
        deleteDangling(fs, f);
        openFid(fs, f);
      } else if (below(3) == 0) {
        statFid(fs, f, 0);
      } else {
        openFid(fs, f);
      }
      continue;
    }
    const long offset = below(f->size + 1);
    switch (below(11)) {
      case 0:
      case 1:
        waitingWrite(f, offset, 1 + below(offset + kMaxWrite < kMaxSize ? kMaxWrite : 1));
        break;
      case 2:
      case 3:
      case 4:
        if (offset + 131072 <= kMaxSize) handOver(f, offset, 1 + below(131072));
        break;
      case 5:
      case 6:
        readBack(f);
        break;
      case 7:
        statFid(fs, f, below(2));
        break;
      case 8:
        closeDangling(f);
        break;
      case 9:
        if (below(4) == 0) byPath(fs);
        break;
      case 10: {
        uint64_t size = 0;
        CHECK(syncAndConfirm(f->fh, NULL, NULL, &size) == 0, "sync", 0, 0);
        f->handedOver = 0; /* The sync waited for them. */
        break;
      }
    }
  }
  for (int i = 0; i < kFiles; i++) {
    if (files[i].fh != 0) closeDangling(&files[i]);
  }
  /* Every page handed over has gone back. */
  int pagesAtEnd = 0;
  for (int tries = 0; tries < 100 && pagesAtEnd != pagesAtStart; tries++) {
    pagesAtEnd = freePages(pageList, kMaxPages);
    if (pagesAtEnd != pagesAtStart) usleep(10 * 1000);
  }
  CHECK(pagesAtEnd == pagesAtStart, "pages at the end", pagesAtEnd, pagesAtStart);
  checkAllOnce();
  /* The work is done: whoever runs the server may start the next one while this one waits for
   * what it holds to go back. */
  if (damagedReplies) printf("> reads ended with EIO: %d\n", eioReads);
  if (counted) {
    printf("> worked\n");
    fflush(stdout);
    returned(&start, 45);
  }
  closeTable(conn, admin);
  /* What the run did, for whoever reads the test's log. */
  static const char* kKinds[] = {"createDanglingFid",
                                 "openFid",
                                 "waiting write",
                                 "handed-over write",
                                 "read",
                                 "statFid",
                                 "close",
                                 "deleteFid",
                                 "open by path",
                                 "syncFileAndConfirm",
                                 "table put",
                                 "table delete",
                                 "table get",
                                 "table multiget",
                                 "table scan"};
  for (size_t k = 0; k < sizeof kKinds / sizeof kKinds[0]; k++) {
    int count = 0, heldBack = 0;
    for (int i = 0; i < numPending; i++) {
      if (strcmp(pendings[i].what, kKinds[k]) != 0) continue;
      count++;
      heldBack += !pendings[i].inlineCall;
    }
    fprintf(stderr, "%s: %d (%d not inline)\n", kKinds[k], count, heldBack);
  }
  return 0;
}

/* The bytes of the file that the burst writes and the test reads back after its time is up. */
static unsigned char burstByte(long i) {
  return (unsigned char)((unsigned long)i * 2654435761u >> 24);
}

static void printFid(FILE* to, const char* what, DizFid fid) {
  fprintf(to, "%s %u %u %u\n", what, fid.cid, fid.cinum, fid.uniq);
}

/* Writes handed over faster than they can go out: the callbacks beyond the limit wait for the
 * file's writes to drain, and then every byte is where it was written. The file is synced and
 * confirmed, and another is only synced; MARK.fids names both for the run after their time. */
static int burst(const char* mark) {
  enum { kWrites = 200, kPage = 131072 };
  CHECK(calls->fsAsyncInit(8) == 0, "fsAsyncInit", 0, 0);
  const uint64_t fs = getFS();
  const int pagesAtStart = freePages(pageList, kMaxPages);
  uint64_t fh = openPath(fs, "/burst/anchor", O_CREAT | O_RDWR, 0);
  uint64_t u;
  uint32_t itype;
  DizFid anchor = {0, 0, 0};
  DizCreds none = {0, -1, {0}};
  Pending* p = begin("statFile of the anchor");
  calls->statFile(fs, "/burst/anchor", &u, &u, &u, &u, &itype, &anchor, none, done, p);
  entered();
  CHECK(await(p, kExecutor) == 0, "anchor", p->err, 0);
  closeFile(fh);

  DizFid dir = fidOf(fs, "/burst");
  DizFid kept = {0, 0, 0};
  uint64_t snap = 0;
  p = begin("createDanglingFid");
  calls->createDanglingFid(fs, dir.cid, &dir, 1, 8, 31, 0, 1 << 20, &kept, &snap, done, p);
  entered();
  CHECK(await(p, kQueue) == 0, "createDanglingFid", p->err, 0);
  File f = {kept, 0, 0, 0, 0, calloc(kWrites * kPage, 1)};
  openFid(fs, &f);
  *writeLimit = 4;
  static Pending* writes[kWrites];
  static ssize_t written[kWrites];
  for (int i = 0; i < kWrites; i++) {
    uint64_t page = 0;
    int got = 0;
    do {
      p = begin("take a page to write");
      shmem->getSharedMemPages(1, &page, &got, done, p);
      entered();
      if (await(p, kInline) == ENOMEM) usleep(1000);
    } while (p->err == ENOMEM);
    unsigned char* data = (unsigned char*)(uintptr_t)page;
    for (long b = 0; b < kPage; b++) data[b] = burstByte((long)i * kPage + b);
    applyWrite(&f, (long)i * kPage, data, kPage);
    struct iovec iov = {data, kPage};
    writes[i] = begin("handed-over write");
    calls->fileWrite(f.fh, &iov, 1, (long)i * kPage, &written[i], false, done, writes[i]);
    entered();
  }
  FILE* issued = fopen(mark, "w");
  CHECK(issued != NULL, "mark", errno, 0);
  fclose(issued);
  int heldBack = 0;
  for (int i = 0; i < kWrites; i++) {
    int err = calledInline(writes[i]) ? await(writes[i], kInline) : await(writes[i], kQueue);
    CHECK(err == 0 && written[i] == kPage, "handed-over write", err, written[i]);
    heldBack += !writes[i]->inlineCall;
  }
  CHECK(heldBack > 0, "no callback was held back", heldBack, 0);
  f.handedOver = kWrites;
  drain(&f);
  for (long offset = 0; offset < f.size; offset += kMaxWrite) {
    static unsigned char got[kMaxWrite];
    struct iovec iov = {got, kMaxWrite};
    ssize_t count = 0;
    p = begin("read");
    calls->fileRead(f.fh, &iov, 1, offset, &count, done, p);
    entered();
    long expect = f.size - offset < kMaxWrite ? f.size - offset : kMaxWrite;
    CHECK(await(p, kQueue) == 0 && count == expect, "read back", p->err, count);
    CHECK(memcmp(got, f.bytes + offset, (size_t)expect) == 0, "bytes read back", offset, 0);
  }
  /* Synced, the file's block count is known: the sync reports it, and only the right one confirms
   * the file. */
  uint64_t size = 0, lblocks = 0, nblocks = 0, mtime = 0;
  p = begin("sync");
  calls->syncFileAndConfirm(f.fh, NULL, NULL, 0, &lblocks, &nblocks, &mtime, &size, done, p);
  entered();
  CHECK(await(p, kQueue) == 0, "sync", p->err, 0);
  p = begin("statFid");
  calls->statFid(fs, &kept, &u, &u, &u, &size, done, p);
  entered();
  CHECK((calledInline(p) ? await(p, kInline) : await(p, kQueue)) == 0 && size == (uint64_t)f.size,
        "size after the sync", (long)size, f.size);
  for (int right = 0; right < 2; right++) {
    p = begin("confirm");
    calls->syncFileAndConfirm(fs, &kept, &dir, (int64_t)lblocks + (right ? 0 : 1), &u, &u, &u, &u,
                              done, p);
    entered();
    const int err = await(p, kQueue);
    CHECK(err == (right ? 0 : EINVAL), "confirm with a block count", err, right);
  }
  closeFile(f.fh);
  f.fh = 0;
  openFid(fs, &f);
  closeFile(f.fh);

  File lost = {danglingIn(fs, anchor.cid), 0, 0, 0, 0, calloc(kMaxSize, 1)};
  openFid(fs, &lost);
  waitingWrite(&lost, 0, 1000);
  CHECK(syncAndConfirm(lost.fh, NULL, NULL, &size) == 0 && size == 1000, "sync alone", 0,
        (long)size);
  closeFile(lost.fh);

  char name[4096];
  snprintf(name, sizeof name, "%s.fids", mark);
  FILE* fids = fopen(name, "w");
  CHECK(fids != NULL, "fids file", errno, 0);
  printFid(fids, "kept", kept);
  printFid(fids, "lost", lost.fid);
  fclose(fids);
  free(f.bytes);
  free(lost.bytes);
  CHECK(freePages(pageList, kMaxPages) == pagesAtStart, "pages at the end", 0, pagesAtStart);
  checkAllOnce();
  fprintf(stderr, "held back: %d of %d\n", heldBack, kWrites);
  return 0;
}

/* After the cluster's clock moved past the files' time: the confirmed one is all there, the
 * other is gone. */
static int after(const char* fidsFile) {
  enum { kWrites = 200, kPage = 131072 };
  CHECK(calls->fsAsyncInit(4) == 0, "fsAsyncInit", 0, 0);
  const uint64_t fs = getFS();
  FILE* fids = fopen(fidsFile, "r");
  CHECK(fids != NULL, "fids file", errno, 0);
  File kept = {{0, 0, 0}, 0, 0, 0, 0, NULL}, lost = kept;
  CHECK(fscanf(fids, "kept %u %u %u\nlost %u %u %u", &kept.fid.cid, &kept.fid.cinum, &kept.fid.uniq,
               &lost.fid.cid, &lost.fid.cinum, &lost.fid.uniq) == 6,
        "fids", 0, 0);
  fclose(fids);
  lost.deleted = 1;
  openFid(fs, &lost);
  openFid(fs, &kept);
  static unsigned char got[kMaxWrite];
  for (long offset = 0; offset <= (long)kWrites * kPage; offset += kMaxWrite) {
    struct iovec iov = {got, kMaxWrite};
    ssize_t count = 0;
    Pending* p = begin("read");
    calls->fileRead(kept.fh, &iov, 1, offset, &count, done, p);
    entered();
    const long left = (long)kWrites * kPage - offset;
    const long expect = left < kMaxWrite ? left : kMaxWrite;
    CHECK(await(p, kQueue) == 0 && count == expect, "read after the time", p->err, count);
    for (long b = 0; b < expect; b++) {
      CHECK(got[b] == burstByte(offset + b), "byte after the time", offset + b, got[b]);
    }
  }
  closeFile(kept.fh);
  checkAllOnce();
  return 0;
}

/* What the test's faults make of a sync, a confirmation and a close: one line each. */
/* With `checkBlocks`, the block count that the sync reported must also confirm the file, and a
 * size that is not the file's shows by how much. */
/* With `farWrite`, one page handed over beyond the largest size a file can have follows the
 * writes: its callback says 0, and what became of it is left to the sync. */
static int syncSteps(long chunks, long chunkSize, int checkBlocks, int farWrite) {
  CHECK(calls->fsAsyncInit(4) == 0, "fsAsyncInit", 0, 0);
  const uint64_t fs = getFS();
  closeFile(openPath(fs, "/sync/anchor", O_CREAT | O_RDWR, 0));
  DizFid dir = fidOf(fs, "/sync");
  DizFid fid = {0, 0, 0};
  uint64_t snap = 0;
  Pending* p = begin("createDanglingFid");
  calls->createDanglingFid(fs, dir.cid, &dir, 1, 8, 31, 0, (uint64_t)chunkSize, &fid, &snap, done,
                           p);
  entered();
  CHECK(await(p, kQueue) == 0, "createDanglingFid", p->err, 0);
  File f = {fid, 0, 0, 0, 0, calloc(kMaxSize, 1)};
  openFid(fs, &f);
  const long size = chunks * chunkSize - 100;
  int err = 0;
  for (long at = 0; at < size && err == 0; at += kMaxWrite) {
    const long n = size - at < kMaxWrite ? size - at : kMaxWrite;
    struct iovec iov = {scratch, (size_t)n};
    ssize_t written = 0;
    p = begin("waiting write");
    calls->fileWrite(f.fh, &iov, 1, at, &written, true, done, p);
    entered();
    err = await(p, kQueue);
  }
  if (farWrite) {
    uint64_t page = 0;
    int got = 0;
    p = begin("take a page to write");
    shmem->getSharedMemPages(1, &page, &got, done, p);
    entered();
    CHECK(await(p, kInline) == 0 && got == 1, "page to write", p->err, got);
    struct iovec iov = {(void*)(uintptr_t)page, 4096};
    ssize_t written = 0;
    p = begin("handed-over write beyond the largest size");
    calls->fileWrite(f.fh, &iov, 1, INT64_MAX - 100, &written, false, done, p);
    entered();
    CHECK(await(p, kInline) == 0 && written == 4096, "handed-over write", p->err, written);
  }
  /* A write that fails once its buffer goes out may show before the sync; the sync shows it
   * whatever happened. */
  uint64_t synced = 0;
  err = syncAndConfirm(f.fh, NULL, NULL, &synced);
  printf("sync %d\n", err);
  /* The replies' sizes add up to the file's; a chunk found gone adds nothing. */
  if (err == 0) {
    if ((long)synced == size) {
      printf("size whole\n");
    } else if (checkBlocks) {
      printf("size %s by %ld\n", (long)synced < size ? "short" : "long", labs(size - (long)synced));
    } else {
      printf("size %s\n", (long)synced < size ? "short" : "long");
      fprintf(stderr, "size %lu of %ld\n", (unsigned long)synced, size);
    }
  }
  if (err == 0 && checkBlocks) {
    uint64_t lblocks = 0, nblocks = 0, mtime = 0;
    p = begin("sync for the block count");
    calls->syncFileAndConfirm(f.fh, NULL, NULL, 0, &lblocks, &nblocks, &mtime, &synced, done, p);
    entered();
    CHECK(await(p, kQueue) == 0, "sync for the block count", p->err, 0);
    uint64_t u;
    p = begin("confirm with the block count");
    calls->syncFileAndConfirm(fs, &fid, &dir, (int64_t)lblocks, &u, &u, &u, &u, done, p);
    entered();
    printf("blocks %d\n", await(p, kQueue));
  }
  err = syncAndConfirm(fs, &fid, &dir, &synced);
  printf("confirm %d\n", err);
  p = begin("close");
  calls->fileClose(f.fh, done, p);
  entered();
  printf("close %d\n", await(p, kExecutor));
  free(f.bytes);
  checkAllOnce();
  return 0;
}

/* The size of a file as its syncs and its stat see it, whatever its chunk size and wherever its
 * bytes lie: its pieces leave whole chunks unwritten between them, or all of its start. */
static int syncPieces(long chunkSize, const char* layout) {
  enum { kSize = 2 << 20 };
  static const long kDense[][2] = {{0, kSize}};
  static const long kHoles[][2] = {{10, 100}, {700000, 100}, {kSize - 100, 100}};
  static const long kTail[][2] = {{kSize - 70000, 70000}};
  const long(*pieces)[2] = kDense;
  size_t count = 1;
  if (strcmp(layout, "holes") == 0) {
    pieces = kHoles;
    count = sizeof kHoles / sizeof kHoles[0];
  } else if (strcmp(layout, "tail") == 0) {
    pieces = kTail;
  } else {
    CHECK(strcmp(layout, "dense") == 0, "layout", 0, 0);
  }
  CHECK(calls->fsAsyncInit(4) == 0, "fsAsyncInit", 0, 0);
  const uint64_t fs = getFS();
  closeFile(openPath(fs, "/pieces/anchor", O_CREAT | O_RDWR, 0));
  DizFid dir = fidOf(fs, "/pieces");
  DizFid fid = {0, 0, 0};
  uint64_t snap = 0;
  Pending* p = begin("createDanglingFid");
  calls->createDanglingFid(fs, dir.cid, &dir, 1, 8, 31, 0, (uint64_t)chunkSize, &fid, &snap, done,
                           p);
  entered();
  CHECK(await(p, kQueue) == 0, "createDanglingFid", p->err, 0);
  File f = {fid, 0, 0, 0, 0, NULL};
  openFid(fs, &f);
  for (size_t i = 0; i < count; i++) {
    for (long at = pieces[i][0]; at < pieces[i][0] + pieces[i][1]; at += kMaxWrite) {
      const long left = pieces[i][0] + pieces[i][1] - at;
      struct iovec iov = {scratch, (size_t)(left < kMaxWrite ? left : kMaxWrite)};
      ssize_t written = 0;
      p = begin("waiting write");
      calls->fileWrite(f.fh, &iov, 1, at, &written, true, done, p);
      entered();
      CHECK(await(p, kQueue) == 0 && written == (ssize_t)iov.iov_len, "write", p->err, written);
    }
  }
  uint64_t byHandle = 0, byFid = 0, stat = 0, u = 0;
  CHECK(syncAndConfirm(f.fh, NULL, NULL, &byHandle) == 0, "sync by handle", 0, 0);
  CHECK(syncAndConfirm(fs, &fid, NULL, &byFid) == 0, "sync by fid", 0, 0);
  p = begin("statFid");
  calls->statFid(fs, &fid, &u, &u, &u, &stat, done, p);
  entered();
  CHECK((calledInline(p) ? await(p, kInline) : await(p, kQueue)) == 0, "statFid", p->err, 0);
  printf("handle %lu fid %lu stat %lu\n", (unsigned long)byHandle, (unsigned long)byFid,
         (unsigned long)stat);
  closeFile(f.fh);
  checkAllOnce();
  return 0;
}

/* A file opened by fid with credentials of its own, written over two chunks and synced. */
static int syncAs(uint32_t gid) {
  CHECK(calls->fsAsyncInit(4) == 0, "fsAsyncInit", 0, 0);
  const uint64_t fs = getFS();
  closeFile(openPath(fs, "/as/anchor", O_CREAT | O_RDWR, 0));
  DizFid dir = fidOf(fs, "/as");
  File f = {danglingIn(fs, dir.cid), 0, 0, 0, 0, calloc(2 << 20, 1)};
  DizCreds as = {(uint32_t)getuid(), 2, {(uint32_t)getgid(), gid}};
  Pending* p = begin("openFid with credentials");
  calls->openFid(fs, &f.fid, O_RDWR, &f.fh, &as, done, p);
  entered();
  CHECK(await(p, kQueue) == 0 && f.fh != 0, "openFid with credentials", p->err, 0);
  const long size = (1 << 20) + 100;
  for (long at = 0; at < size; at += kMaxWrite) {
    waitingWrite(&f, at, size - at < kMaxWrite ? size - at : kMaxWrite);
  }
  uint64_t synced = 0;
  printf("sync %d\n", syncAndConfirm(f.fh, NULL, NULL, &synced));
  closeFile(f.fh);
  free(f.bytes);
  checkAllOnce();
  return 0;
}

static int chunkFids(uint32_t wanted) {
  CHECK(calls->fsAsyncInit(4) == 0, "fsAsyncInit", 0, 0);
  const uint64_t fs = getFS();
  closeFile(openPath(fs, "/chunks/anchor", O_CREAT | O_RDWR, 0));
  DizFid dir = fidOf(fs, "/chunks");
  File f = {danglingIn(fs, dir.cid), 0, 0, 0, 0, calloc(4 << 20, 1)};
  openFid(fs, &f);
  for (long at = 0; at < 4 * (1 << 20) - 10; at += kMaxWrite) {
    waitingWrite(&f, at, at + kMaxWrite < 4 * (1 << 20) - 10 ? kMaxWrite : 4 * (1 << 20) - 10 - at);
  }
  closeFile(f.fh);
  enum { kRoom = 16 };
  DizFid fids[kRoom + 1];
  for (int i = 0; i <= kRoom; i++) fids[i] = (DizFid){7, 7, 7};
  bool eof = true;
  Pending* p = begin("fetchFids");
  calls->fetchFids(fs, &f.fid, 0, wanted, fids, &eof, done, p);
  entered();
  const int err = await(p, kQueue);
  printf("fetch %d:", err);
  for (uint32_t i = 0; i < wanted; i++) printf(" %s", fids[i].cid == 0 ? "0" : "fid");
  printf(" (next %s)\n", fids[wanted].cid == 7 ? "untouched" : "written");
  for (int willNeed = 1; willNeed >= 0; willNeed--) {
    p = begin("adviseFid");
    calls->adviseFid(fs, &f.fid, 0, 1 << 20, willNeed, done, p);
    entered();
    printf("advise %d\n", await(p, kQueue));
  }
  free(f.bytes);
  checkAllOnce();
  return 0;
}

/* A file without a name whose chunk size is chunkSize, written with n bytes of its own. */
static void chunkSource(uint64_t fs, DizFid dir, File* f, uint64_t chunkSize, long n) {
  uint64_t snap = 0;
  Pending* p = begin("createDanglingFid");
  calls->createDanglingFid(fs, dir.cid, &dir, 1, 8, 31, 0, (int64_t)chunkSize, &f->fid, &snap, done,
                           p);
  entered();
  CHECK(await(p, kQueue) == 0, "createDanglingFid", p->err, 0);
  f->bytes = calloc(kChunk64K, 1);
  f->size = 0;
  if (n == 0) return;
  openFid(fs, f);
  waitingWrite(f, 0, n);
  closeDangling(f);
}

/* NUMBER files of 64 KiB chunks, the last shorter, imported as the chunks of another file, which
 * then reads back through its handle; the source BAD (if not -1) has another chunk size. */
static int import(int number, int bad) {
  CHECK(calls->fsAsyncInit(4) == 0, "fsAsyncInit", 0, 0);
  CHECK(number >= 1 && number <= 8 && bad < number, "arguments", number, bad);
  const uint64_t fs = getFS();
  closeFile(openPath(fs, "/import/anchor", O_CREAT | O_RDWR, 0));
  DizFid dir = fidOf(fs, "/import");
  File primary;
  memset(&primary, 0, sizeof primary);
  chunkSource(fs, dir, &primary, kChunk64K, 0);
  File sources[8];
  DizFid fids[8];
  for (int i = 0; i < number; i++) {
    memset(&sources[i], 0, sizeof sources[i]);
    chunkSource(fs, dir, &sources[i], i == bad ? 2 * kChunk64K : kChunk64K,
                i == number - 1 ? 1000 : kChunk64K);
    fids[i] = sources[i].fid;
  }
  openFid(fs, &primary);
  Pending* p = begin("importFileChunks without fids");
  calls->importFileChunks(primary.fh, fids, 0, kChunk64K, done, p);
  refused(p, EINVAL);
  p = begin("importFileChunks");
  calls->importFileChunks(primary.fh, fids, number, kChunk64K, done, p);
  entered();
  const int err = await(p, kQueue);
  printf("import %d\n", err);

  /* What the file holds: the chunks imported, each from its start; the file's own first 64 KiB,
   * which it never wrote, hide the bytes of chunk 0. */
  static unsigned char expect[8 * kChunk64K];
  memset(expect, 0, sizeof expect);
  long size = 0;
  const int lowest = err == 0 ? 0 : bad >= 0 ? bad + 1 : number;
  for (int i = number - 1; i >= lowest; i--) {
    const long end = (long)i * kChunk64K + sources[i].size;
    if (end > size) size = end;
    if (i > 0) memcpy(expect + (long)i * kChunk64K, sources[i].bytes, (size_t)sources[i].size);
  }
  static unsigned char got[8 * kChunk64K + 100];
  struct iovec iov = {got, sizeof got};
  ssize_t count = -1;
  p = begin("read");
  calls->fileRead(primary.fh, &iov, 1, 0, &count, done, p);
  entered();
  CHECK(await(p, kQueue) == 0, "read", p->err, 0);
  printf("read %s\n",
         count == size && memcmp(got, expect, (size_t)size) == 0 ? "as imported" : "otherwise");
  if (count != size) printf("count %ld of %ld\n", (long)count, size);
  closeFile(primary.fh);
  for (int i = 0; i < number; i++) free(sources[i].bytes);
  free(primary.bytes);
  checkAllOnce();
  return 0;
}

/* Two chunks made for their index without a file to hold them, each written and read back through
 * a handle of its own, then imported with an empty first chunk as the chunks of another file,
 * which reads them where their index puts them. */
static int filelets(void) {
  enum { kChunk = 1 << 20, kBytes = 200000 };
  CHECK(calls->fsAsyncInit(4) == 0, "fsAsyncInit", 0, 0);
  const uint64_t fs = getFS();
  closeFile(openPath(fs, "/filelets/anchor", O_CREAT | O_RDWR, 0));
  DizFid dir = fidOf(fs, "/filelets");
  File primary, parts[3];
  memset(&primary, 0, sizeof primary);
  memset(parts, 0, sizeof parts);
  chunkSource(fs, dir, &primary, kChunk, 0);
  chunkSource(fs, dir, &parts[0], kChunk, 0);
  DizFid fids[3] = {parts[0].fid};
  for (int i = 1; i < 3; i++) {
    uint64_t snap = 7;
    Pending* p = begin("createDanglingFid of a chunk");
    calls->createDanglingFid(fs, dir.cid, &dir, 6, 8, 31, i, kChunk, &parts[i].fid, &snap, done, p);
    entered();
    CHECK(await(p, kQueue) == 0 && snap == 0, "createDanglingFid of a chunk", p->err, snap);
    fids[i] = parts[i].fid;
    parts[i].bytes = calloc(kChunk, 1);
    openFid(fs, &parts[i]);
    waitingWrite(&parts[i], 0, kBytes);
    readBack(&parts[i]);
    uint64_t synced = 0;
    CHECK(syncAndConfirm(parts[i].fh, NULL, NULL, &synced) == 0 && synced == kBytes,
          "sync of a chunk", (long)synced, kBytes);
    closeDangling(&parts[i]);
  }
  printf("chunks read back\n");
  openFid(fs, &primary);
  Pending* p = begin("importFileChunks");
  calls->importFileChunks(primary.fh, fids, 3, kChunk, done, p);
  entered();
  printf("import %d\n", await(p, kQueue));
  static unsigned char got[kBytes];
  int same = 1;
  for (int i = 1; i < 3; i++) {
    struct iovec iov = {got, kBytes};
    ssize_t count = -1;
    p = begin("read of an imported chunk");
    calls->fileRead(primary.fh, &iov, 1, (off_t)i * kChunk, &count, done, p);
    entered();
    CHECK(await(p, kQueue) == 0, "read of an imported chunk", p->err, i);
    same = same && count == kBytes && memcmp(got, parts[i].bytes, kBytes) == 0;
  }
  printf("read %s\n", same ? "as imported" : "otherwise");
  closeFile(primary.fh);
  for (int i = 0; i < 3; i++) free(parts[i].bytes);
  free(primary.bytes);
  checkAllOnce();
  return 0;
}

static int stats(uint64_t value) {
  uint64_t address = 0;
  statsCalls->initCorraStats(&address);
  CHECK(address != 0, "initCorraStats", 0, 0);
  *(volatile uint64_t*)(uintptr_t)address = value;
  return 0;
}

/* The bytes that a list came in, copied while they are valid. */
typedef struct Copied {
  int calls;
  int size;
  int beforeCallback;
  Pending* callback;
  unsigned char bytes[16384];
} Copied;

static void copyBytes(int length, void* bytes, void* arg) {
  Copied* copied = arg;
  copied->calls++;
  copied->size = length;
  copied->beforeCallback = copied->callback->calls == 0;
  CHECK(length == 0 || bytes != NULL, "interface bytes", length, 0);
  CHECK(length >= 0 && length <= (int)sizeof copied->bytes, "interface bytes", length, 1);
  if (length > 0) memcpy(copied->bytes, bytes, (size_t)length);
}

static int interfaces(void) {
  CHECK(calls->fsAsyncInit(2) == 0, "fsAsyncInit", 0, 0);
  const uint64_t fs = getFS();
  for (int vip = 0; vip < 2; vip++) {
    Pending* p = begin(vip ? "getVipInterfaces" : "getInterfaces");
    Copied copied = {0, -1, 0, p, {0}};
    (vip ? calls->getVipInterfaces : calls->getInterfaces)(fs, copyBytes, &copied, done, p);
    entered();
    CHECK(await(p, kInline) == 0 && copied.calls == 1 && copied.beforeCallback, "interfaces",
          p->err, copied.calls);
    CHECK(copied.size >= 0, "interface bytes", copied.size, vip);
    printf("%s ", vip ? "vip" : "interfaces");
    for (int i = 0; i < copied.size; i++) printf("%02x", copied.bytes[i]);
    printf("\n");
  }
  checkAllOnce();
  return 0;
}

typedef struct LastReply {
  int calls;
  int length;
  unsigned char bytes[65536];
} LastReply;

static void keepReply(int length, void* bytes, void* arg) {
  LastReply* last = arg;
  CHECK(length >= 0 && length <= (int)sizeof last->bytes, "reply length", length, 0);
  last->calls++;
  last->length = length;
  memcpy(last->bytes, bytes, (size_t)length);
}

/* To a file server for a fid "cid.cinum.uniq", or to the metadata service for a procedure. */
static unsigned char rawRequest[65536];

/* The bytes of HEX in rawRequest; returns their count. */
static int unhex(const char* hex) {
  const int length = (int)(strlen(hex) / 2);
  CHECK(length <= (int)sizeof rawRequest, "request length", length, 0);
  for (int i = 0; i < length; i++) {
    unsigned byte = 0;
    CHECK(sscanf(hex + 2 * i, "%2x", &byte) == 1, "hex", i, 0);
    rawRequest[i] = (unsigned char)byte;
  }
  return length;
}

static int raw(const char* target, const char* hex, int zivu) {
  CHECK(calls->fsAsyncInit(2) == 0, "fsAsyncInit", 0, 0);
  const uint64_t fs = getFS();
  DizFid fid = {0, 0, 0};
  int proc = 0;
  if (zivu) {
    CHECK(sscanf(target, "%d", &proc) == 1, "procedure", 0, 0);
  } else {
    CHECK(sscanf(target, "%u.%u.%u", &fid.cid, &fid.cinum, &fid.uniq) == 3, "fid", 0, 0);
  }
  const int length = unhex(hex);
  static LastReply last;
  Pending* p = begin("sendRequestToFsrv");
  if (zivu) {
    proxyCalls->sendRequestToZivu(fs, 2345, proc, rawRequest, length, keepReply, &last, done, p);
  } else {
    calls->sendRequestToFsrv(fs, &fid, 28, 1, rawRequest, length, keepReply, &last, done, p);
  }
  entered();
  printf("code %d\n", await(p, kQueue));
  printf("reply ");
  for (int i = 0; last.calls > 0 && i < last.length; i++) printf("%02x", last.bytes[i]);
  printf("\n");
  checkAllOnce();
  return 0;
}

/* The path of FID, asked twice (the second time the library knows it), then a bucket's rename
 * sent as the bytes HEX to FID's server, then the path once more; prints the codes and paths. */
static int renamed(const char* target, const char* hex) {
  CHECK(calls->fsAsyncInit(2) == 0, "fsAsyncInit", 0, 0);
  const uint64_t fs = getFS();
  DizFid fid = {0, 0, 0};
  CHECK(sscanf(target, "%u.%u.%u", &fid.cid, &fid.cinum, &fid.uniq) == 3, "fid", 0, 0);
  const int length = unhex(hex);
  for (int round = 0; round < 3; round++) {
    if (round == 2) {
      static LastReply last;
      Pending* p = begin("bucket rename");
      calls->sendRequestToFsrv(fs, &fid, 28, 407, rawRequest, length, keepReply, &last, done, p);
      entered();
      printf("rename %d\n", await(p, kQueue));
    }
    DizGetPathFromFidWA path = {NULL};
    Pending* p = begin("getPathFromFid");
    p->source = &path.path;
    calls->getPathFromFid(fs, &fid, &path, done, p);
    entered();
    const int err = await(p, kExecutor);
    printf("path %d %s\n", err, err == 0 && p->copy != NULL ? p->copy : "-");
  }
  checkAllOnce();
  return 0;
}

typedef struct Assigned {
  Pending* p;
  char** respPtr;
  int* respLen;
  int length;
  unsigned char bytes[65536];
} Assigned;

/* The reply is the library's only while the callback runs. */
static void keepAssignment(void* arg, int err) {
  Assigned* a = arg;
  a->length = -1;
  if (err == 0 && a->respPtr != NULL && *a->respPtr != NULL) {
    CHECK(*a->respLen >= 0 && *a->respLen <= (int)sizeof a->bytes, "assignment length", 0, 0);
    a->length = *a->respLen;
    memcpy(a->bytes, *a->respPtr, (size_t)a->length);
  }
  done(a->p, err);
}

/* Containers of volume VOLUME for an address of no family, with and without the reply. */
static int assign(uint32_t volume) {
  CHECK(calls->fsAsyncInit(2) == 0, "fsAsyncInit", 0, 0);
  const uint64_t fs = getFS();
  static Assigned a;
  char* respPtr = NULL;
  int respLen = -1;
  DizIpAddr none;
  memset(&none, 0, sizeof none);
  a.respPtr = &respPtr;
  a.respLen = &respLen;
  a.p = begin("containerAssign");
  proxyCalls->containerAssign(fs, volume, true, &none, 5660, &respPtr, &respLen, keepAssignment,
                              &a);
  entered();
  printf("code %d\n", await(a.p, kExecutor));
  printf("reply ");
  for (int i = 0; i < a.length; i++) printf("%02x", a.bytes[i]);
  printf("\n");
  Pending* bare = begin("containerAssign without a reply");
  proxyCalls->containerAssign(fs, volume, false, NULL, 0, NULL, NULL, done, bare);
  entered();
  printf("code %d\n", await(bare, kExecutor));
  checkAllOnce();
  return 0;
}

enum { kEchoProgram = 4242, kEchoProc = 7 };

static int repliesSent;

static void replied(void* arg, int err) {
  (void)arg;
  CHECK(err == 0, "reply sent", err, 0);
  __atomic_add_fetch(&repliesSent, 1, __ATOMIC_SEQ_CST);
}

/* The server's program answers each call with the request's bytes backwards, on the RPC thread
 * that handed it the call. */
static void echo(uint32_t serverIdx, uint64_t binding, uint64_t ctx, int progId, int procId,
                 uint8_t* msg, int msgLen) {
  static unsigned char reply[4096];
  CHECK(serverIdx == 1 && progId == kEchoProgram && procId == kEchoProc, "incoming call", progId,
        procId);
  CHECK(msgLen >= 0 && msgLen <= (int)sizeof reply, "incoming length", msgLen, 0);
  for (int i = 0; i < msgLen; i++) reply[i] = msg[msgLen - 1 - i];
  struct iovec iov = {reply, (size_t)msgLen};
  /* On the RPC thread the reply cannot be waited for: its callback says when it went. */
  CHECK(rpcCalls->sendReply(binding, ctx, &iov, replied, NULL) == 0, "sendReply", 0, 0);
}

typedef struct Echoed {
  int calls;
  char bytes[64];
} Echoed;

static void keepEcho(int length, void* bytes, void* arg) {
  Echoed* e = arg;
  CHECK(length >= 0 && length < (int)sizeof e->bytes, "echo length", length, 0);
  e->calls++;
  memcpy(e->bytes, bytes, (size_t)length);
  e->bytes[length] = 0;
}

/* The server's own program on port PORT of this host, called through a binding to it. */
static int rpc(uint32_t port) {
  const int secured = rpcCalls->initSecurity(false);
  CHECK(secured == 0 && *clusterName != NULL, "initSecurity", secured, *clusterName != NULL);
  printf("cluster %s\n", *clusterName);
  /* The server's RPC server first: the file system's start-up runs the others on any port. */
  int programs[] = {kEchoProgram};
  char name[] = "echo";
  CHECK(rpcCalls->initRpcServer(name, 4, port, 2, programs, 1, 1, false, echo) == 0,
        "initRpcServer", 0, 0);
  CHECK(calls->fsAsyncInit(2) == 0, "fsAsyncInit", 0, 0);
  (void)getFS();
  DizIpAddr ips[2];
  memset(ips, 0, sizeof ips);
  const uint32_t loopback = 0x7F000001;
  memcpy(ips[1].addr, &loopback, sizeof loopback);
  ips[1].family = 2;
  /* Over the socket: a binding to this process's own port would otherwise stay inside it. */
  const uint32_t notLocal = 0x200;
  const uint64_t binding = rpcCalls->getBinding(NULL, 0, ips, 2, port, 0, false, 0, notLocal, 0);
  CHECK(binding != 0, "getBinding", 0, 0);
  CHECK(rpcCalls->getBinding(NULL, 0, ips, 2, port, 0, false, 0, notLocal, 0) == binding,
        "the same binding", 0, 0);

  char request[] = "abc";
  struct iovec iov = {request, 3};
  Echoed waited = {0, ""};
  int err = rpcCalls->sendRequest(binding, kEchoProgram, kEchoProc, true, false, &iov, keepEcho,
                                  &waited, NULL, NULL);
  printf("waited %d %s %d\n", err, waited.bytes, waited.calls);

  Echoed later = {0, ""};
  char second[] = "hello";
  struct iovec secondIov = {second, 5};
  Pending* p = begin("sendRequest");
  err = rpcCalls->sendRequest(binding, kEchoProgram, kEchoProc, true, false, &secondIov, keepEcho,
                              &later, done, p);
  entered();
  CHECK(err == 0, "sendRequest queued", err, 0);
  /* On an RPC thread: neither the caller's nor an executor's. */
  const int code = await(p, kRpcThread);
  printf("queued %d %s %d\n", code, later.bytes, later.calls);

  const int refusals[] = {
      rpcCalls->sendRequest(0, kEchoProgram, kEchoProc, true, false, &iov, keepEcho, &later, NULL,
                            NULL),
      rpcCalls->sendRequest(binding + 8, kEchoProgram, kEchoProc, true, false, &iov, keepEcho,
                            &later, NULL, NULL),
      rpcCalls->sendRequest(binding, kEchoProgram, kEchoProc, true, true, &iov, keepEcho, &later,
                            NULL, NULL),
      rpcCalls->sendRequest(binding, kEchoProgram, kEchoProc, true, false, NULL, keepEcho, &later,
                            NULL, NULL),
  };
  printf("refused %d %d %d %d\n", refusals[0], refusals[1], refusals[2], refusals[3]);
  checkAllOnce();
  CHECK(__atomic_load_n(&repliesSent, __ATOMIC_SEQ_CST) == 2, "replies sent", repliesSent, 2);
  return 0;
}

/* A server's security set-up: its code, and the lines on standard error that say why, the path
 * of VEKT_HOME written as $VEKT_HOME. */
static void serverSecurity(void) {
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  FILE* log = tmpfile();
  CHECK(saved >= 0 && log != NULL && dup2(fileno(log), STDERR_FILENO) >= 0, "stderr", 0, 0);
  const int server = rpcCalls->initSecurity(true);
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  rewind(log);
  const char* home = getenv("VEKT_HOME");
  char line[2048];
  printf("server %d\n", server);
  while (fgets(line, sizeof line, log) != NULL) {
    if (!startsWith(line, "Failed to set the server ticket file ") &&
        !startsWith(line, "Could not find ticketandkey entry")) {
      continue;
    }
    const char* at = home != NULL && home[0] != '\0' ? strstr(line, home) : NULL;
    if (at == NULL) {
      printf("%s", line);
    } else {
      printf("%.*s$VEKT_HOME%s", (int)(at - line), line, at + strlen(home));
    }
  }
  fclose(log);
}

/* The security set-up of a client of a secure cluster whose ticket file cannot be loaded: a path
 * too long to take, and one where no file is; then that of a server without its server ticket
 * file, whose code alone does not say why. */
static int security(void) {
  static char path[1100];
  memset(path, 'x', sizeof path - 1);
  path[0] = '/';
  setenv("VEKT_TICKETFILE_LOCATION", path, 1);
  printf("long %d\n", rpcCalls->initSecurity(false));
  setenv("VEKT_TICKETFILE_LOCATION", "/nonexistent/ticket", 1);
  printf("missing %d\n", rpcCalls->initSecurity(false));
  printf("named %s\n", *clusterName != NULL ? *clusterName : "nothing");
  serverSecurity();
  return 0;
}

/* Close racing the calls on a handle: one thread keeps calling every entry that takes an open-file
 * handle while this one closes it. Each request ends with exactly one callback; those that found
 * the handle closed say EBADF. Nothing of the file is touched once it is closed (the sanitizers
 * see to that), the close itself succeeds, and every page handed over comes back. */
enum { kRaceCalls = 36, kRaceRead = 4096 };
typedef struct RaceSlot {
  int calls;
  int err;
  ssize_t count;
  uint64_t out[4];
  unsigned char bytes[kRaceRead];
} RaceSlot;
static RaceSlot raceSlots[kRaceCalls];
static int raceIssued; /* Under `lock`. */
static uint64_t raceHandle;
static DizFid raceNoFid = {1, 999999, 999999};

static void raceDone(void* arg, int err) {
  RaceSlot* s = arg;
  pthread_mutex_lock(&lock);
  s->calls++;
  s->err = err;
  pthread_cond_broadcast(&called);
  pthread_mutex_unlock(&lock);
}

static void pageDone(void* arg, int err) { *(int*)arg = err; }

static void* racer(void* unused) {
  (void)unused;
  for (int i = 0; i < kRaceCalls; i++) {
    RaceSlot* s = &raceSlots[i];
    struct iovec iov = {s->bytes, kRaceRead};
    switch (i % 6) {
      case 0:
        calls->fileRead(raceHandle, &iov, 1, 0, &s->count, raceDone, s);
        break;
      case 1:
        calls->statFid(raceHandle, NULL, &s->out[0], &s->out[1], &s->out[2], &s->out[3], raceDone,
                       s);
        break;
      case 2:
        iov.iov_len = 1 + (size_t)i;
        calls->fileWrite(raceHandle, &iov, 1, i, &s->count, true, raceDone, s);
        break;
      case 3: {
        uint64_t page = 0;
        int got = 0, err = -1;
        shmem->getSharedMemPages(1, &page, &got, pageDone, &err);
        if (err != 0 || got != 1) {
          raceDone(s, EBADF); /* No page free: nothing to race. */
          break;
        }
        memset((void*)(uintptr_t)page, i, 1000);
        struct iovec handed = {(void*)(uintptr_t)page, 1000};
        calls->fileWrite(raceHandle, &handed, 1, 4096 * i, &s->count, false, raceDone, s);
        break;
      }
      case 4:
        calls->syncFileAndConfirm(raceHandle, NULL, NULL, 0, &s->out[0], &s->out[1], &s->out[2],
                                  &s->out[3], raceDone, s);
        break;
      case 5:
        calls->importFileChunks(raceHandle, &raceNoFid, 1, 1 << 20, raceDone, s);
        break;
    }
    pthread_mutex_lock(&lock);
    raceIssued = i + 1;
    pthread_cond_broadcast(&called);
    pthread_mutex_unlock(&lock);
  }
  return NULL;
}

static void awaitRace(int issued) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 60;
  pthread_mutex_lock(&lock);
  for (;;) {
    int answered = 0;
    for (int i = 0; i < kRaceCalls; i++) answered += raceSlots[i].calls > 0;
    if (raceIssued >= issued && answered >= (issued == kRaceCalls ? kRaceCalls : 0)) break;
    if (pthread_cond_timedwait(&called, &lock, &until) == ETIMEDOUT) {
      pthread_mutex_unlock(&lock);
      fail("racing calls not answered", raceIssued, issued);
    }
  }
  pthread_mutex_unlock(&lock);
}

static int race(long rounds) {
  CHECK(calls->fsAsyncInit(8) == 0, "fsAsyncInit", 0, 0);
  const uint64_t fs = getFS();
  const int pagesAtStart = freePages(pageList, kMaxPages);
  *writeLimit = 2; /* So that handed-over writes are held back too. */
  closeFile(openPath(fs, "/race/anchor", O_CREAT | O_RDWR, 0));
  File f = {fidOf(fs, "/race"), 0, 0, 0, 0, NULL};
  f.fid = danglingIn(fs, f.fid.cid);
  int closedFirst = 0;
  for (step = 0; step < rounds; step++) {
    openFid(fs, &f);
    memset(raceSlots, 0, sizeof raceSlots);
    raceIssued = 0;
    raceHandle = f.fh;
    pthread_t thread;
    CHECK(pthread_create(&thread, NULL, racer, NULL) == 0, "racer", 0, 0);
    awaitRace((int)below(kRaceCalls / 2));
    Pending* p = begin("close while in use");
    calls->fileClose(f.fh, done, p);
    entered();
    CHECK(await(p, kExecutor) == 0, "close while in use", p->err, 0);
    pthread_join(thread, NULL);
    awaitRace(kRaceCalls);
    /* Let a second callback show. */
    usleep(20 * 1000);
    pthread_mutex_lock(&lock);
    for (int i = 0; i < kRaceCalls; i++) {
      const int err = raceSlots[i].err;
      CHECK(raceSlots[i].calls == 1, "callbacks of a racing call", i, raceSlots[i].calls);
      /* The import names a fid that does not exist; the rest succeed unless the close came first.
       */
      CHECK(i % 6 == 5 || err == 0 || err == EBADF, "racing call's code", i, err);
      closedFirst += err == EBADF;
    }
    pthread_mutex_unlock(&lock);
    f.fh = 0;
  }
  fprintf(stderr, "%d of %ld calls found the handle closed\n", closedFirst, rounds * kRaceCalls);
  int pagesAtEnd = 0;
  for (int tries = 0; tries < 100 && pagesAtEnd != pagesAtStart; tries++) {
    pagesAtEnd = freePages(pageList, kMaxPages);
    if (pagesAtEnd != pagesAtStart) usleep(10 * 1000);
  }
  CHECK(pagesAtEnd == pagesAtStart, "pages at the end", pagesAtEnd, pagesAtStart);
  checkAllOnce();
  return 0;
}

/* A close of a file whose sync is waiting for a handed-over write, with one executor thread: the
 * sync's flush needs that thread after the write lands, so a close that held it while waiting for
 * the sync would never end. Both must end, the sync first. The gate's holder opens the write's
 * reply once `mark` exists. */
static int closeDuringSync(const char* mark) {
  enum { kPage = 131072 };
  CHECK(calls->fsAsyncInit(1) == 0, "fsAsyncInit", 0, 0);
  const uint64_t fs = getFS();
  closeFile(openPath(fs, "/closing/anchor", O_CREAT | O_RDWR, 0));
  File f = {danglingIn(fs, fidOf(fs, "/closing").cid), 0, 0, 0, 0, NULL};
  openFid(fs, &f);
  unsigned char* data = (unsigned char*)(uintptr_t)takePage();
  memset(data, 7, kPage);
  struct iovec iov = {data, kPage};
  ssize_t written = 0;
  Pending* p = begin("handed-over write");
  calls->fileWrite(f.fh, &iov, 1, 0, &written, false, done, p);
  entered();
  CHECK(await(p, kInline) == 0 && written == kPage, "handed-over write", p->err, written);
  uint64_t lblocks = 0, nblocks = 0, mtime = 0, size = 0;
  Pending* sync = begin("sync before the close");
  calls->syncFileAndConfirm(f.fh, NULL, NULL, 0, &lblocks, &nblocks, &mtime, &size, done, sync);
  entered();
  Pending* close = begin("close during the sync");
  calls->fileClose(f.fh, done, close);
  entered();
  FILE* issued = fopen(mark, "w");
  CHECK(issued != NULL, "mark", errno, 0);
  fclose(issued);
  CHECK(await(sync, kQueue) == 0 && size == kPage, "sync before the close", sync->err, size);
  CHECK(await(close, kExecutor) == 0, "close during the sync", close->err, 0);
  checkAllOnce();
  return 0;
}

#if defined(__SANITIZE_THREAD__)
/* The C library frees an ended detached thread's blocks of the library's thread-local data, which
 * came with dlopen, later and from another thread; the thread sanitizer does not see that the
 * thread had ended and reports the free as racing with its thread-local destructors. */
const char* __tsan_default_suppressions(void);
const char* __tsan_default_suppressions(void) { return "race:_dl_deallocate_tls\n"; }
#endif

int main(int argc, char** argv) {
  if (argc < 3) {
    printf("usage: embed_server LIBRARY noexec|refusals|mix [SEED ROUNDS]\n");
    return 2;
  }
  load(argv[1]);
  int result = 2;
  if (strcmp(argv[2], "noexec") == 0) {
    result = noexec();
  } else if (strcmp(argv[2], "refusals") == 0) {
    CHECK(calls->fsAsyncInit(4) == 0, "fsAsyncInit", 0, 0);
    result = refusals();
  } else if (strcmp(argv[2], "zero") == 0 && argc == 4) {
    CHECK(calls->fsAsyncInit(4) == 0, "fsAsyncInit", 0, 0);
    result = zeroHandles(argv[3]);
  } else if (strcmp(argv[2], "mix") == 0 && argc >= 5) {
    seed = strtoul(argv[3], NULL, 10);
    if (argc >= 6) callLimitSeconds = strtol(argv[5], NULL, 10);
    int counted = 0;
    for (int i = 6; i < argc; i++) {
      counted |= strcmp(argv[i], "counted") == 0;
      damagedReplies |= strcmp(argv[i], "damaged") == 0;
      CHECK(strcmp(argv[i], "counted") == 0 || strcmp(argv[i], "damaged") == 0, "a mix's word", i,
            0);
    }
    result = mix(strtol(argv[4], NULL, 10), counted);
  } else if (strcmp(argv[2], "sync") == 0 && argc == 4) {
    return syncSteps(strtol(argv[3], NULL, 10), 1 << 20, 0, 0);
  } else if (strcmp(argv[2], "sync") == 0 && argc == 5) {
    return syncSteps(strtol(argv[3], NULL, 10), strtol(argv[4], NULL, 10), 1, 0);
  } else if (strcmp(argv[2], "syncsize") == 0 && argc == 5) {
    return syncSteps(strtol(argv[3], NULL, 10), strtol(argv[4], NULL, 10), 0, 0);
  } else if (strcmp(argv[2], "syncfar") == 0 && argc == 4) {
    return syncSteps(strtol(argv[3], NULL, 10), 1 << 20, 0, 1);
  } else if (strcmp(argv[2], "syncpieces") == 0 && argc == 5) {
    return syncPieces(strtol(argv[3], NULL, 10), argv[4]);
  } else if (strcmp(argv[2], "syncas") == 0 && argc == 4) {
    result = syncAs((uint32_t)strtoul(argv[3], NULL, 10));
  } else if (strcmp(argv[2], "chunks") == 0 && argc == 4) {
    return chunkFids((uint32_t)strtoul(argv[3], NULL, 10));
  } else if (strcmp(argv[2], "stats") == 0 && argc == 4) {
    result = stats(strtoull(argv[3], NULL, 10));
  } else if (strcmp(argv[2], "interfaces") == 0) {
    result = interfaces();
  } else if (strcmp(argv[2], "raw") == 0 && argc == 5) {
    return raw(argv[3], argv[4], 0);
  } else if (strcmp(argv[2], "zivu") == 0 && argc == 5) {
    return raw(argv[3], argv[4], 1);
  } else if (strcmp(argv[2], "import") == 0 && argc == 5) {
    return import(atoi(argv[3]), atoi(argv[4]));
  } else if (strcmp(argv[2], "security") == 0) {
    return security();
  } else if (strcmp(argv[2], "server-security") == 0) {
    serverSecurity();
    return 0;
  } else if (strcmp(argv[2], "filelets") == 0) {
    return filelets();
  } else if (strcmp(argv[2], "rpc") == 0 && argc == 4) {
    return rpc((uint32_t)strtoul(argv[3], NULL, 10));
  } else if (strcmp(argv[2], "assign") == 0 && argc == 4) {
    return assign((uint32_t)strtoul(argv[3], NULL, 10));
  } else if (strcmp(argv[2], "burst") == 0 && argc == 4) {
    result = burst(argv[3]);
  } else if (strcmp(argv[2], "after") == 0 && argc == 4) {
    result = after(argv[3]);
  } else if (strcmp(argv[2], "rename") == 0 && argc == 5) {
    return renamed(argv[3], argv[4]);
  } else if (strcmp(argv[2], "closing") == 0 && argc == 4) {
    result = closeDuringSync(argv[3]);
  } else if (strcmp(argv[2], "race") == 0 && argc == 5) {
    seed = strtoul(argv[3], NULL, 10);
    result = race(strtol(argv[4], NULL, 10));
  }
  if (result == 0) printf("ok\n");
  return result;
}
