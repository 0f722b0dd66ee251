/* The plain types of the C file API. */
#ifndef VEKT_HDFS_TYPES_H_
#define VEKT_HDFS_TYPES_H_

#include <stdint.h>
#include <time.h>

typedef int32_t tSize;   /* The length of one transfer. */
typedef time_t tTime;    /* Seconds since the epoch. */
typedef int64_t tOffset; /* A position in a file, or its size. */
typedef uint16_t tPort;

typedef enum tObjectKind {
  kObjectKindFile = 'F', /* Also a link, a table or a device. */
  kObjectKindDirectory = 'D'
} tObjectKind;

/* Bit 0 allows reading, bit 1 writing. */
typedef enum hdfsStreamType {
  UNINITIALIZED = 0,
  INPUT_STREAM = 1,
  OUTPUT_STREAM = 2,
  READ_WRITE_STREAM = 3
} hdfsStreamType;

/* Released, with its texts, by hdfsFreeFileInfo. */
typedef struct hdfsFileInfo {
  tObjectKind mKind;
  char* mName;
  tTime mLastMod;
  tOffset mSize;
  short mReplication;
  tOffset mBlockSize; /* The chunk size; 1 GiB for an object without one. */
  char* mOwner;
  char* mGroup;
  short mPermissions;
  tTime mLastAccess;
} hdfsFileInfo;

#endif /* VEKT_HDFS_TYPES_H_ */
