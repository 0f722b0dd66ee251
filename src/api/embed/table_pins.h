// How the library builds each table of entries of vekt/embed.h from the table's one list of
// fields, and pins every field at its place.
#pragma once

#include <cstddef>

#include "vekt/embed.h"

// A field's place in its list.
#define VEKT_TABLE_PLACE(type, field, fill) k_##field,
#define VEKT_TABLE_AT(type, field, fill)                             \
  static_assert(offsetof(Table, field) == sizeof(void*) * k_##field, \
                "a field of the table is out of its place");

// Pins each field of `TableType` at its place in LIST (one pointer per place) and the record at
// `count` fields: the server finds each entry by its place.
#define VEKT_PIN_TABLE(TableType, LIST, count)                                     \
  namespace pins_##TableType {                                                     \
    using Table = ::TableType;                                                     \
    enum Place : size_t { LIST(VEKT_TABLE_PLACE) kFields };                        \
    LIST(VEKT_TABLE_AT)                                                            \
    static_assert(kFields == (count) && sizeof(Table) == (count) * sizeof(void*)); \
  }

// A field's initialiser, as a designated one: a list in any other order does not compile.
#define VEKT_TABLE_FILL(type, field, fill) .field = fill,
