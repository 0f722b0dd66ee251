/* The cell record that the C table APIs hand out. A record and the bytes it points at belong to
 * the result it came from and stay valid until that result is destroyed, and no longer. */
#ifndef VEKT_TABLE_CELL_H_
#define VEKT_TABLE_CELL_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t byte_t;

typedef struct hb_cell_type {
  byte_t* row;
  size_t row_len;
  byte_t* family;
  size_t family_len;
  byte_t* qualifier;
  size_t qualifier_len;
  byte_t* value;
  size_t value_len;
  int64_t ts;
  int64_t flags_; /* Reserved. */
  void* private_; /* Reserved; null. */
} hb_cell_type;

typedef hb_cell_type hb_cell_t;

#ifdef __cplusplus
}
#endif

#endif /* VEKT_TABLE_CELL_H_ */
