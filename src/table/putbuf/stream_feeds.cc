/*
 * Divides a stream table's keys by topic feed, the part of a key before its first ':', and keeps
 * one flush controller per table and feed. The key functions only compare the views they are
 * given. Join and leave share one registry under one mutex: the first join for a feed makes its
 * controller, and the leave that empties it erases it.
 */
#include "table/putbuf/stream_feeds.h"

#include <map>
#include <mutex>
#include <utility>

#include "table/putbuf/feed_controller.h"
#include "table/tablet/row_key.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

struct Registry {
  std::mutex mutex;  // Guards all below, and every registration with a controller.
  PutBufferControllerFactory factory;
  std::map<std::pair<Fid, std::string>, std::unique_ptr<PutBufferController>> controllers;
};

// Never destroyed: flusher threads may leave a controller at process exit.
Registry& registry() {
  static auto* const instance = new Registry;
  return *instance;
}

}  // namespace

size_t GetRunnelTopicFeedSize(std::string_view key) {
  const size_t colon = key.find(':');
  return colon == std::string_view::npos ? 0 : colon;
}

void GetRunnelStartAndEndKeyForPutBuffer(std::string_view tabletStart, std::string_view tabletEnd,
                                         std::string_view rowKey, std::string* startKey,
                                         std::string* endKey) {
  const size_t feed = GetRunnelTopicFeedSize(rowKey);
  // ';' is the byte after ':', so [feedKey, feedEnd) spans the keys that begin with the feed and
  // its ':'. Row "ab:5" in the tablet ["ab:3", "") gives ["ab:3", "ab;"), since an empty tablet
  // end sets no upper bound.
  const std::string feedKey(rowKey.substr(0, feed + 1));
  std::string feedEnd(rowKey.substr(0, feed));
  feedEnd.push_back(';');
  *startKey = CompareKeys(tabletStart, feedKey) >= 0 ? std::string(tabletStart) : feedKey;
  *endKey =
      tabletEnd.empty() || CompareKeys(feedEnd, tabletEnd) < 0 ? feedEnd : std::string(tabletEnd);
}

bool RangeTakesRow(std::string_view start, std::string_view end, std::string_view rowKey) {
  const size_t feed = GetRunnelTopicFeedSize(rowKey);
  if (feed == 0) return true;
  // Within [feed ':', feed ';'), compared without building the end key.
  if (CompareKeys(start, rowKey.substr(0, feed + 1)) < 0 || end.empty()) return false;
  // For row "ab:5" the ends "ab:9" and "ab;" pass, while "ab;x" and "ac" reach beyond the feed and
  // do not.
  if (const int head = CompareKeys(end.substr(0, feed), rowKey.substr(0, feed)); head != 0) {
    return head < 0;
  }
  if (end.size() == feed) return true;
  // Unsigned, since a byte above 0x7f would be negative where char is signed and would pass as
  // below ';'.
  const auto next = static_cast<uint8_t>(end[feed]);
  return next < ';' || (next == ';' && end.size() == feed + 1);
}

bool IsRunnelMetadataTablet(std::string_view endKey) { return CompareKeys(endKey, "p000") <= 0; }

void SetPutBufferControllerFactory(PutBufferControllerFactory factory) {
  const std::lock_guard lock(registry().mutex);
  registry().factory = std::move(factory);
}

PutBufferController* JoinPutBufferController(DbClntPutBuffer* pbuf, const Fid& table,
                                             std::string_view startKey) {
  const size_t feed = GetRunnelTopicFeedSize(startKey);
  if (feed == 0) return nullptr;
  Registry& reg = registry();
  const std::lock_guard lock(reg.mutex);
  auto key = std::make_pair(table, std::string(startKey.substr(0, feed + 1)));
  auto it = reg.controllers.find(key);
  if (it == reg.controllers.end()) {
    VEKT_TRACE(Client, Debug, "New controller for topicfeed %s created", Printable(key.second));
    // The factory runs with the registry's mutex held, so it must not call back into functions
    // that take it.
    std::unique_ptr<PutBufferController> made = reg.factory
                                                    ? reg.factory(table, key.second)
                                                    : std::make_unique<RunnelPutBufferController>();
    if (made == nullptr) return nullptr;
    it = reg.controllers.emplace(std::move(key), std::move(made)).first;
  }
  // Still under the mutex, or a concurrent leave could find the controller empty and erase it
  // before this buffer is registered.
  it->second->RegisterWithController(pbuf);
  return it->second.get();
}

void LeavePutBufferController(PutBufferController* controller, DbClntPutBuffer* pbuf) {
  if (controller == nullptr) return;
  Registry& reg = registry();
  const std::lock_guard lock(reg.mutex);
  controller->UnregisterWithController(pbuf);
  if (!controller->Empty()) return;
  // Found by address, as the interface does not tell the key. Erasing destroys the controller, so
  // the caller's pointer dangles afterwards.
  for (auto it = reg.controllers.begin(); it != reg.controllers.end(); ++it) {
    if (it->second.get() == controller) {
      reg.controllers.erase(it);
      return;
    }
  }
}

size_t NumPutBufferControllers() {
  const std::lock_guard lock(registry().mutex);
  return registry().controllers.size();
}

}  // namespace vekt::fs
