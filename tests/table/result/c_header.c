/* The public cell header compiles as strict C99 on its own. */
#include <stddef.h>

#include "vekt/table_cell.h"

typedef char row_first[offsetof(hb_cell_t, row) == 0 ? 1 : -1];
typedef char private_last[offsetof(hb_cell_t, private_) == 8 * sizeof(void*) + 16 ? 1 : -1];

size_t vekt_cell_header_check(const hb_cell_t* cell) { return cell->value_len; }
