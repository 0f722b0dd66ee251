#include "stream/client/stream_info.h"

#include "client/vek_client.h"
#include "table/putbuf/table_puts.h"

namespace vekt::fs {

RunnelStreamInfo::RunnelStreamInfo(StringRef normalizedName, InodeRef table, VekClient* client)
    : nameCopy_(normalizedName.view()),
      name_(nameCopy_.empty() ? StringRef() : StringRef(nameCopy_)),
      table_(std::move(table)),
      client_(client) {}

RunnelStreamInfo::~RunnelStreamInfo() { CloseTable(client_, std::move(table_)); }

void RunnelStreamInfo::CloseTable(VekClient* client, InodeRef table) {
  if (!table) return;
  // A failure here was already reported to the writer whose put it was.
  (void)FlushTablePutBuffers(client->TableStateOf(*table), /*takeRecord=*/false);
  table.reset();
}

}  // namespace vekt::fs
