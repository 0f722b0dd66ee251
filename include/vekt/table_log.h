/* The log of the C table API: an application's level, and lines written into the library's
 * trace, which goes to the chosen stream. The texts returned live in buffers of the calling
 * thread, valid until its next call of the same function. */
#ifndef VEKT_TABLE_LOG_H_
#define VEKT_TABLE_LOG_H_

#include <stdio.h>

#include "vekt/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum HBaseLogLevel {
  HBASE_LOG_LEVEL_INVALID = 0,
  HBASE_LOG_LEVEL_FATAL = 1,
  HBASE_LOG_LEVEL_ERROR = 2,
  HBASE_LOG_LEVEL_WARN = 3,
  HBASE_LOG_LEVEL_INFO = 4,
  HBASE_LOG_LEVEL_DEBUG = 5,
  HBASE_LOG_LEVEL_TRACE = 6
} HBaseLogLevel;

/* The level is the application's to compare with: hb_log_message writes whatever it is given. */
VEKT_EXPORT void hb_log_set_level(const HBaseLogLevel level);
VEKT_EXPORT HBaseLogLevel hb_log_get_level(void);
VEKT_EXPORT void hb_log_set_stream(FILE* stream);
/* One line "time level pid@file(function#line): message", without a newline. */
VEKT_EXPORT void hb_log_message(HBaseLogLevel curLevel, int line, const char* fileName,
                                const char* funcName, const char* message);
/* As snprintf into 4096 bytes; a longer text ends in "...(NNNNN)". */
VEKT_EXPORT const char* hb_format_log_message(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

/* Standard error. */
VEKT_EXPORT FILE* getLogStream(void);
VEKT_EXPORT char* get_time_buffer(void);
VEKT_EXPORT char* get_format_line_buffer(void);
VEKT_EXPORT char* get_format_log_buffer(void);

/* Points the library's trace at stream (NULL: where it was), printing as it goes. */
VEKT_EXPORT void vdb_log_set_stream(FILE* stream);
/* Writes a line into the trace, cut at 255 characters, printing as it goes. */
VEKT_EXPORT void vdb_log_message(const char* formattedMsg);

#ifdef __cplusplus
}
#endif

#endif /* VEKT_TABLE_LOG_H_ */
