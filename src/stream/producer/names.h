// The names of the message rows' fields and families, from the internal stream defaults. The
// message library builds each default text on its first use; the producer builds all of its own
// once, before any flusher reads them.
#pragma once

namespace vekt::fs {

class RunnelInternalDefaults;

const RunnelInternalDefaults& ProducerNames();

}  // namespace vekt::fs
