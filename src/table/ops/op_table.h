// The table that an operation of this folder runs on, and the steps every operation shares: the
// flush of buffered puts before a row is read or changed, and the schema refresh that a reply
// asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "table/data/table_ref.h"
#include "table/tablet/table_state.h"
#include "trace/printable.h"

namespace vekt::fs {

class ClientCore;
class ClientPutBuffers;

// All must outlive the operation. Any thread but an RPC, dispatch or write-queue flusher one.
struct OpTable {
  ClientCore& core;
  TableState& state;
  // The client's put buffers (Tables::OpTableOf), which the puts that take no others go through.
  ClientPutBuffers* putBuffers = nullptr;

  Inode& inode() const { return state.inode(); }
  TableRef ref() const { return {.inode = state.inode(), .attributes = &state}; }
  std::string name() const { return state.inode().name(); }
  bool isJson() const { return state.isJson(); }
  bool isRunnel() const { return state.isRunnel(); }
  uint64_t schemaVersion() const { return state.schemaVersion(); }
};

// Sends the buffered puts of the range that holds `key` and waits for them. A row that fails is
// reported to its own put, not here, so the put buffers answer 0.
[[nodiscard]] int FlushRange(OpTable& table, std::string_view key);
// The same before an operation on the row `key` of the table called `name`, which traces a failure.
[[nodiscard]] int FlushRowRange(OpTable& table, std::string_view key, const std::string& name);

// Fetches the table's schema again; what it finds is best effort.
void RefreshSchema(OpTable& table);

// A row key as the traces show it: printable, at most 128 bytes.
class PrintableKey {
 public:
  explicit PrintableKey(std::string_view key) {
    DumpPrintableString(key.data(), key.size(), text_, sizeof(text_));
  }
  const char* c_str() const { return text_; }

 private:
  char text_[128];
};

}  // namespace vekt::fs
