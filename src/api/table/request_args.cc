/*
 * Turns a refused argument into a trace and EINVAL, and compiles filter texts into serializers,
 * handed out only once they have parsed.
 */
#include "api/table/request_args.h"

#include "table/filter/filter_serializer.h"

namespace vekt::db {

int32_t Refuse(const char* message) {
  VEKT_TRACE(LibHdfsApi, Err, "%s", message);
  return EINVAL;
}

std::unique_ptr<fs::FilterSerializer> CompileFilter(const uint8_t* filter, int32_t filterLen) {
  // A length of 0 passes this test and is left to the parser.
  if (filter == nullptr || filterLen < 0) return nullptr;
  auto ser = std::make_unique<fs::FilterSerializer>(reinterpret_cast<const char*>(filter),
                                                    static_cast<uint32_t>(filterLen));
  if (ser->parseFilter() == nullptr) return nullptr;
  return ser;
}

}  // namespace vekt::db
