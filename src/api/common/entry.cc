#include "api/common/entry.h"

#include <cxxabi.h>

#include <exception>
#include <new>

namespace vekt::fs {

int Entry::ErrorOfCurrentException() const {
  try {
    throw;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::exception& error) {
    VEKT_TRACE_AT(module, TraceLevel::Err, "Unexpected exception: %s", error.what());
  } catch (...) {
    VEKT_TRACE_AT(module, TraceLevel::Err, "Unexpected exception");
  }
  return EIO;
}

int Entry::ErrorOfBadHandle() const {
  if (!badHandleIsEbadf) return errno;
  VEKT_TRACE_AT(module, TraceLevel::Err, "Invalid VekClient object");
  return EBADF;
}

}  // namespace vekt::fs
