/* The README's lines of examples/files.c, with the names they take from it. They run: what they
 * read back must be what they wrote. */
#include <string.h>
#include <vekt/hdfs.h>

enum { kChunk = 1 << 20, kSize = 3 * kChunk + 1000 };
static char written[kSize], readBack[kSize];

int main(void) {
  int count = 0;
  memset(written, 'w', kSize);
#include "sample.inc"
  return entries == NULL || count != 1 || hosts == NULL || memcmp(written, readBack, kSize) != 0;
}
