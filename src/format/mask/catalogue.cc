/*
 * Holds the table that ties each mask's id and name to its function and to the types it may be set
 * on, and answers lookups in it. The lookups by id and by name share one linear search, and the
 * validity checks and the name copy are built on those lookups. The table is constant, so pointers
 * into it stay valid and are not to be freed.
 */
#include <cstring>
#include <initializer_list>

#include "format/mask/data_mask.h"

namespace vekt::fs {
namespace {

// Every mask may also be set on an array.
constexpr datamask Mask(int id, const char* name, decltype(datamask::ddm_ptr) function,
                        std::initializer_list<FIELDTYPE> types, const char* descr) {
  // The initialiser follows the member order of datamask, in which descr comes before app, unlike
  // in the parameters.
  datamask mask{id, name, descr, {}, function};
  for (const FIELDTYPE type : types) mask.app[type] = true;
  mask.app[FIELD_TYPE_ARRAY] = true;
  return mask;
}

// Stops at the first match, so ids and names should be unique. Without a match, *found keeps its
// old value.
template <typename Predicate>
int Find(const datamask** found, Predicate matches) {
  for (const datamask& mask : datamasks) {
    if (!matches(mask)) continue;
    *found = &mask;
    return 0;
  }
  return -1;
}

}  // namespace

// Built at compile time, so other static initialisers can use it. The number of entries must equal
// datamasks_len: a missing one would leave a zeroed entry, whose null name would reach strcmp.
constinit const datamask datamasks[datamasks_len] = {
    Mask(1, "vkddm_redact", vkddm_redact,
         {FIELD_TYPE_BOOL, FIELD_TYPE_UTF8, FIELD_TYPE_INT8, FIELD_TYPE_INT16, FIELD_TYPE_INT32,
          FIELD_TYPE_INT64, FIELD_TYPE_FLOAT, FIELD_TYPE_DOUBLE, FIELD_TYPE_DATE, FIELD_TYPE_TIME,
          FIELD_TYPE_TIMESTAMP, FIELD_TYPE_BINARY},
         "Replaces all alpha chars with X and numeric chars with 0"),
    Mask(2, "vkddm_last4", vkddm_last4, {FIELD_TYPE_UTF8},
         "Show only last 4 characters. Replaces all others with 'x'"),
    Mask(3, "vkddm_first4", vkddm_first4, {FIELD_TYPE_UTF8},
         "Show only first 4 characters. Replaces all others with 'x'"),
    Mask(4, "vkddm_first6last4", vkddm_first6last4, {FIELD_TYPE_UTF8},
         "Show only first 6 and last 4 chars. Replaces others with 'x'"),
    Mask(5, "vkddm_email", vkddm_email, {FIELD_TYPE_UTF8},
         "Shows first and last 2 chars of username and part of domain"),
    Mask(6, "vkddm_hash", vkddm_hash, {FIELD_TYPE_UTF8}, "Show the hash of the data"),
    Mask(7, "vkddm_date", vkddm_date, {FIELD_TYPE_DATE, FIELD_TYPE_TIMESTAMP},
         "Shows only the year portion of the date and will default everything else to Jan 1 and "
         "00:00:00"),
};

// Has one slot for each type number, as datamask::app has, so the order must follow FIELDTYPE.
const char* const TYPE_IDX_TO_STRING_DATAMASK[NUM_OF_TYPES] = {
    "End of Document", "Null",   "Boolean", "String", "Byte", "Short",     "Int",      "Long",
    "Float",           "Double", "Decimal", "Date",   "Time", "Timestamp", "Interval", "Binary",
    "Document",        "Array",
};

int getAllDataMasks(const datamask** masks, size_t* count) {
  *masks = datamasks;
  *count = datamasks_len;
  return 0;
}

int getDataMask(const char* name, const datamask** mask) {
  // A null name matches nothing and gives -1, without reaching strcmp.
  return Find(mask, [&](const datamask& m) { return name != nullptr && !strcmp(m.name, name); });
}

int getDataMask(int id, const datamask** mask) {
  return Find(mask, [&](const datamask& m) { return m.id == id; });
}

char* getDataMaskNameFromId(int id) {
  const datamask* mask = nullptr;
  if (getDataMask(id, &mask) != 0) return nullptr;
  // Counts the terminating zero, which is copied too: "vkddm_hash" takes 11 bytes.
  const size_t size = strlen(mask->name) + 1;
  return static_cast<char*>(memcpy(new char[size], mask->name, size));
}

bool isValidDataMask(int id) {
  const datamask* mask = nullptr;
  return getDataMask(id, &mask) == 0;
}

bool isValidDataMask(const char* name) {
  const datamask* mask = nullptr;
  return getDataMask(name, &mask) == 0;
}

}  // namespace vekt::fs
