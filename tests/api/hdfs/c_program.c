/* A C program of the kind that the API is for, run by the tests against a mini cluster.
 *
 *   hdfs_c_program files PATH   writes, appends to, seeks in and reads back a file of 4 chunks
 *   hdfs_c_program connect      connects to the default cluster
 *
 * Prints "ok" and exits 0, after saying how the file was read, or names the step that failed with
 * its errno and exits 1. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vekt/hdfs.h>

enum { kChunk = 1 << 20, kFirst = 3 * kChunk + 123, kAppended = 5000, kSize = kFirst + kAppended };
static char expected[kSize], got[kSize];

static void check(int ok, const char* step) {
  if (ok) return;
  printf("%s: errno %d\n", step, errno);
  exit(1);
}

/* The tests compute the same bytes. */
static char byteAt(long i) { return (char)((unsigned long)i * 2654435761u >> 24); }

static void writeAll(hdfsFS fs, hdfsFile file, const char* from, int length) {
  /* Pieces that do not align with pages or chunks. */
  for (int done = 0; done < length;) {
    int piece = length - done < 100003 ? length - done : 100003;
    check(hdfsWrite(fs, file, from + done, piece) == piece, "write");
    done += piece;
  }
}

static int files(const char* path) {
  for (long i = 0; i < kSize; i++) expected[i] = byteAt(i);
  hdfsFS fs = hdfsConnect("default", 0);
  check(fs != NULL, "connect");

  hdfsFile file = hdfsOpenFile(fs, path, O_WRONLY, 0, 0, kChunk);
  check(file != NULL, "create");
  check(hdfsFileIsOpenForWrite(file) && !hdfsFileIsOpenForRead(file), "stream type");
  writeAll(fs, file, expected, kFirst);
  check(hdfsTell(fs, file) == kFirst, "tell after writing");
  check(hdfsCloseFile(fs, file) == 0, "close");

  file = hdfsOpenFile(fs, path, O_WRONLY | O_APPEND, 0, 0, 0);
  check(file != NULL, "open to append");
  check(hdfsTell(fs, file) == kFirst, "tell after opening to append");
  writeAll(fs, file, expected + kFirst, kAppended);
  check(hdfsFlush(fs, file) == 0, "flush");
  check(hdfsCloseFile(fs, file) == 0, "close after appending");

  file = hdfsOpenFile(fs, path, O_RDONLY, 0, 0, 0);
  check(file != NULL, "open to read");
  check(hdfsAvailable(fs, file) == kSize, "size");
  check(hdfsSeek(fs, file, kChunk - 10) == 0, "seek");
  check(hdfsRead(fs, file, got, 20) == 20 && memcmp(got, expected + kChunk - 10, 20) == 0,
        "read across a chunk end");
  check(hdfsTell(fs, file) == kChunk + 10, "tell after reading");
  check(hdfsSeek(fs, file, 0) == 0, "seek to the start");
  for (int done = 0; done < kSize;) {
    tSize count = hdfsRead(fs, file, got + done, kSize - done);
    check(count > 0, "read");
    done += count;
  }
  check(memcmp(got, expected, kSize) == 0, "compare what was read");
  check(hdfsRead(fs, file, got, 1) == 0, "read at the end");
  memset(got, 0, kSize);
  check(hdfsPread(fs, file, 0, got, kSize) == kSize && memcmp(got, expected, kSize) == 0, "pread");
  check(hdfsTell(fs, file) == kSize, "tell after pread");
  struct hdfsReadStatistics* stats = NULL;
  check(hdfsFileGetReadStatistics(file, &stats) == 0, "statistics");
  check(stats->totalBytesRead == 2 * (uint64_t)kSize + 20, "bytes read");
  printf("read through shared memory: %s\n", stats->totalLocalBytesRead > 0 ? "yes" : "no");
  hdfsFileFreeReadStatistics(stats);
  check(hdfsCloseFile(fs, file) == 0, "close after reading");

  char*** hosts = hdfsGetHosts(fs, path, 0, kSize);
  check(hosts != NULL, "hosts");
  int chunks = 0;
  for (; hosts[chunks] != NULL; chunks++) check(hosts[chunks][0] != NULL, "a chunk's servers");
  hdfsFreeHosts(hosts);
  check(chunks == 4, "one entry for each chunk");

  check(hdfsDisconnect(fs) == 0, "disconnect");
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "files") == 0) {
    files(argv[2]);
  } else if (argc == 2 && strcmp(argv[1], "connect") == 0) {
    check(hdfsConnect("default", 0) != NULL, "connect");
  } else {
    fprintf(stderr, "usage: %s files PATH | connect\n", argv[0]);
    return 2;
  }
  puts("ok");
  return 0;
}
