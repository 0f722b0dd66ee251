// Reading the parts of a serialised document. Bytes that are missing are kPartialBufferEnded or
// EINVAL, as the reader says; anything else that is wrong is EINVAL.
#pragma once

#include "format/document/document.h"

namespace vekt::fs {

// The row time, flags and times of a root. The row time becomes the base time of `ctx`.
[[nodiscard]] int ParseDocHeader(Document* root, ByteReader* in, DocumentSerializeContext* ctx);

// Reads one record and appends its node to `doc`. After a failure, a map or array is there with the
// children that were read; a node without its whole key or scalar value is not.
[[nodiscard]] int ParseChild(Document* doc, ByteReader* in, DocumentSerializeContext* ctx);

}  // namespace vekt::fs
