#include "api/jni/java_handles.h"

namespace vekt::fs {

HandleTable& JavaHandles() {
  static HandleTable* const handles = new HandleTable();  // Java may hold handles until exit.
  return *handles;
}

}  // namespace vekt::fs
