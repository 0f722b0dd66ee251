#pragma once

#include "format/document/document.h"

namespace vekt::fs {

class RowIndexEntry;

// The components of a row-index key, plus one.
VEKT_EXPORT uint32_t getNumLevels(StringRef keyPath);

// Reads a document from the middle. `in` begins at `bufferOffset` of the serialised document: at
// the row-index `entry` whose key is `keyPath`, or at 0 with an empty key. The result is the root,
// the maps down to the entry's node, and that node with its later siblings as far as `in` reaches.
// Null if the bytes are damaged or the entry does not fit its key. The tree points into `keyPath`.
VEKT_EXPORT Document* ParseDocFromPartialRowCol(ByteReader* in, Arena* arena,
                                                const RowIndexEntry& entry, StringRef keyPath,
                                                StringRef targetKey, const RowIndexHeader& header,
                                                uint32_t bufferOffset);

}  // namespace vekt::fs
