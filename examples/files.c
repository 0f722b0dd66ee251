/* Writes a file of several chunks, shows where it went, and reads it back. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vekt/hdfs.h>

/* 3 * 1048576 + 1000 is 3146728 bytes: three full chunks and a fourth of only 1000 bytes. */
enum { kChunk = 1 << 20, kSize = 3 * kChunk + 1000 };
/* Static because two buffers of over 3 MiB each could overflow the stack. */
static char written[kSize], readBack[kSize];

/* Reports errno, so it must directly follow the call it checks; it exits without closing anything. */
static void check(int ok, const char* what) {
  if (ok) return;
  perror(what);
  exit(1);
}

int main(void) {
  hdfsFS fs = hdfsConnect("default", 0);
  check(fs != NULL, "connect");
  check(hdfsCreateDirectory(fs, "/demo") == 0, "make /demo");

  /* rand() is not seeded, so each run writes the same bytes. */
  for (int i = 0; i < kSize; i++) written[i] = (char)rand();
  hdfsFile file = hdfsOpenFile(fs, "/demo/data", O_WRONLY, 0, 0, kChunk);
  check(file != NULL, "create");
  check(hdfsWrite(fs, file, written, kSize) == kSize, "write");
  check(hdfsCloseFile(fs, file) == 0, "close");

  int count;
  hdfsFileInfo* entries = hdfsListDirectory(fs, "/demo", &count);
  check(entries != NULL, "list");
  for (int i = 0; i < count; i++) {
    printf("Wrote %s: %lld bytes, owned by %s\n", entries[i].mName, (long long)entries[i].mSize,
           entries[i].mOwner);
  }
  hdfsFreeFileInfo(entries, count);

  char*** hosts = hdfsGetHosts(fs, "/demo/data", 0, kSize);
  check(hosts != NULL, "find the chunks");
  /* Both levels end with a null pointer: the outer after the last chunk, the inner after a chunk's
     last host. */
  for (int chunk = 0; hosts[chunk] != NULL; chunk++) {
    printf("  chunk %d is on", chunk);
    for (char** host = hosts[chunk]; *host != NULL; host++) printf(" %s", *host);
    printf("\n");
  }
  hdfsFreeHosts(hosts);

  file = hdfsOpenFile(fs, "/demo/data", O_RDONLY, 0, 0, 0);
  check(file != NULL, "open");
  check(hdfsRead(fs, file, readBack, kSize) == kSize, "read");
  check(hdfsCloseFile(fs, file) == 0, "close");
  int same = memcmp(written, readBack, kSize) == 0;
  printf("Read it back: %s\n", same ? "identical" : "DIFFERENT");

  hdfsDisconnect(fs);
  /* Exit status 0 for identical data, 1 for a difference. */
  return !same;
}
