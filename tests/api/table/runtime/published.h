// Objects of the table runtime as the request functions hand them to C callers: with a handle of
// their kind, which is what callbacks name them by.
#pragma once

#include <gtest/gtest.h>

#include "api/table/runtime/handle.h"

namespace vekt::db {

// The object behind a handle that a callback was given, or null: callbacks name objects by the
// handles that C callers hold.
template <typename T>
T* Behind(void* handle, CKind kind) {
  return Live<T>(handle, kind);
}

// `object` with its handle, as the request functions hand objects out, so that the callbacks of
// what it sends name it.
template <typename T>
T* Published(T* object, CKind kind) {
  EXPECT_TRUE(object->Publish(kind));
  return object;
}

}  // namespace vekt::db
