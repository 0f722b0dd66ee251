/*
 * Hands out the shared defaults once the texts the producer uses have been touched.
 */
#include "stream/producer/names.h"

#include <mutex>

#include "proto/runnelserver.pb.h"

namespace vekt::fs {

const RunnelInternalDefaults& ProducerNames() {
  static std::once_flag built;
  const RunnelInternalDefaults& v = RunnelInternalDefaults::default_instance();
  // Concurrent first callers wait here until one has finished the walk, so no caller returns while
  // a text is still being built.
  std::call_once(built, [&] {
    for (const std::string* name :
         {&v.cfmessages(), &v.cftopicmeta(), &v.fmsgsexpireidempotentprodid(), &v.fmsgskey(),
          &v.fmsgsvalue(), &v.fmsgheaders(), &v.fmsgstimestampdelta(), &v.fmsgslist(),
          &v.fmsgscount(), &v.fmsgsprod(), &v.fmsgsidempotentprod(), &v.fmsgsseqnum(),
          &v.fmsgstimestamptype(), &v.ftopicuniq(), &v.ftopicupdateseq(), &v.ftopicisdeleted(),
          &v.ftopictimestamptype(), &v.ftopicfeedids(), &v.ftopictag()}) {
      (void)name->size();
    }
  });
  return v;
}

}  // namespace vekt::fs
