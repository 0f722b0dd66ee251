#include "cluster/zivu/zivu_table.h"

#include <algorithm>

#include "base/coarse_clock.h"
#include "base/random.h"
#include "cluster/settings/settings.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

void shuffleZivuList(std::span<ZivuSlot> slots) {
  if (g_settings.shuffleZivuBindings) std::shuffle(slots.begin(), slots.end(), ThreadRandom());
}

// How long a node that refused to be the master is not asked again without a pause.
constexpr uint64_t kRefusalMillis = 5'000;

void MarkNodeFailed(std::span<ZivuSlot> slots, uint32_t zivuIndex, uint64_t now) {
  for (ZivuSlot& slot : slots) {
    if (slot.zivuIndex != zivuIndex) continue;
    slot.zivuInvalidTime = now;
    VEKT_TRACE(Cidcache, Debug, "Invalidating ZIVU binding: %s", PeerText(slot.binding));
  }
}

void MarkNodeRefused(std::span<ZivuSlot> slots, uint32_t zivuIndex, uint64_t now) {
  for (ZivuSlot& slot : slots) {
    if (slot.zivuIndex == zivuIndex) slot.refusedAt = now;
  }
}

// When the node behind `slot` was last passed over: it failed, or, for a request that needs the
// master, it said it is not the master. 0: never.
uint64_t PassedOverAt(const ZivuSlot& slot, bool master) {
  return master ? std::max(slot.zivuInvalidTime, slot.refusedAt) : slot.zivuInvalidTime;
}

bool Fit(const ZivuSlot& slot, bool master, uint64_t now) {
  return slot.usable(now) &&
         (!master || slot.refusedAt == 0 || now - slot.refusedAt >= kRefusalMillis);
}

// The slot to go to from `from`: the first fit one of another node, going round; when every other
// node was passed over lately, the one passed over longest ago, so that a node that has come back,
// or has become the master, is never kept from a request that only it can answer. Without another
// node, `from` if it is usable, else -1.
int NextSlot(std::span<const ZivuSlot> slots, int from, bool master, uint64_t now) {
  const uint32_t node = slots[from].zivuIndex;
  int oldest = -1;
  for (size_t step = 1; step < slots.size(); ++step) {
    const size_t i = (from + step) % slots.size();
    if (slots[i].binding == nullptr || slots[i].zivuIndex == node) continue;
    if (Fit(slots[i], master, now)) {
      VEKT_TRACE(Cidcache, Debug, "Found valid zivu binding: %s", PeerText(slots[i].binding));
      return static_cast<int>(i);
    }
    VEKT_TRACE(Cidcache, Debug, "ZIVU binding: %s is invalid ", PeerText(slots[i].binding));
    if (oldest < 0 || PassedOverAt(slots[i], master) < PassedOverAt(slots[oldest], master)) {
      oldest = static_cast<int>(i);
    }
  }
  if (oldest >= 0) {
    VEKT_TRACE(Cidcache, Debug, "All ZIVU bindings failed lately, trying %s again",
               PeerText(slots[oldest].binding));
    return oldest;
  }
  return slots[from].usable(now) ? from : -1;
}

}  // namespace

ZivuTable::State ZivuTable::Snapshot() const {
  std::lock_guard lock(zivuMtx_);
  return state_;
}

size_t ZivuTable::size() const {
  std::lock_guard lock(zivuMtx_);
  return state_.slots.size();
}

int& ZivuTable::Cursor(bool master) {
  if (!master) return state_.curZivu;
  if (state_.masterZivuIdx < 0) state_.masterZivuIdx = state_.curZivu;
  return state_.masterZivuIdx;
}

RpcBinding* ZivuTable::Current(bool needsMaster) {
  std::lock_guard lock(zivuMtx_);
  return state_.slots.empty() ? nullptr : state_.slots[Cursor(needsMaster)].binding;
}

bool ZivuTable::MoveOn(const RpcBinding* failed, int* numTries, bool moveMaster, bool invalidate) {
  std::lock_guard lock(zivuMtx_);
  std::vector<ZivuSlot>& slots = state_.slots;
  ++*numTries;
  if (slots.empty()) return false;

  int& cursor = Cursor(moveMaster);
  const uint64_t now = CoarseMonotonicMillis();
  if (slots[cursor].binding == failed) {
    if (invalidate) {
      MarkNodeFailed(slots, slots[cursor].zivuIndex, now);
    } else {
      MarkNodeRefused(slots, slots[cursor].zivuIndex, now);
    }
    const int next = NextSlot(slots, cursor, moveMaster, now);
    if (next < 0) return false;
    cursor = next;
  }
  if (*numTries <= 2 * static_cast<int>(slots.size())) return true;
  // A request that has been round the table twice waits between rounds while the nodes fail or
  // refuse, but not for a node that has not done so lately: after an outage, one that is back, or
  // the master.
  const ZivuSlot& to = slots[cursor];
  return invalidate ? to.usable(now) : to.refusedAt == 0 || now - to.refusedAt >= kRefusalMillis;
}

void ZivuTable::Answered(const RpcBinding* binding) {
  std::lock_guard lock(zivuMtx_);
  const auto slot = std::ranges::find(state_.slots, binding, &ZivuSlot::binding);
  if (slot == state_.slots.end() || slot->zivuInvalidTime == 0) return;
  for (ZivuSlot& each : state_.slots) {
    if (each.zivuIndex == slot->zivuIndex) each.zivuInvalidTime = 0;
  }
}

void ZivuTable::Reset(std::vector<ZivuSlot> slots) {
  shuffleZivuList(slots);
  std::lock_guard lock(zivuMtx_);
  state_ = {.slots = std::move(slots)};
}

void ZivuTable::MoveToBack(std::span<RpcBinding* const> bindings) {
  std::lock_guard lock(zivuMtx_);
  std::ranges::stable_partition(state_.slots, [&](const ZivuSlot& slot) {
    return std::ranges::find(bindings, slot.binding) == bindings.end();
  });
}

bool ZivuTable::Append(RpcBinding* binding, uint32_t zivuIndex) {
  std::lock_guard lock(zivuMtx_);
  if (state_.slots.size() >= ZivuTabSz) return false;
  state_.slots.push_back({binding, zivuIndex});
  state_.curZivu = 0;
  state_.masterZivuIdx = -1;
  return true;
}

uint32_t ZivuTable::NextZivuIndex() const {
  std::lock_guard lock(zivuMtx_);
  uint32_t next = 0;
  for (const ZivuSlot& slot : state_.slots) next = std::max(next, slot.zivuIndex + 1);
  return next;
}

void ZivuTable::Install(ZivuList* list, std::span<RpcBinding* const> bindings) {
  std::vector<ZivuEndpoint>& host = list->host;
  std::vector<ZivuSlot> slots;
  for (size_t i = 0; i < host.size(); ++i) slots.push_back({bindings[i], host[i].zivuIndex});
  const size_t active = std::ranges::count(host, true, &ZivuEndpoint::isValid);
  const auto positionOf = [&](const RpcBinding* binding, size_t end) -> size_t {
    return std::ranges::find(slots.begin(), slots.begin() + end, binding, &ZivuSlot::binding) -
           slots.begin();
  };

  std::lock_guard lock(zivuMtx_);
  size_t fresh = active;
  for (int passed = 0; passed < state_.curZivu; ++passed) {
    const size_t at = positionOf(state_.slots[passed].binding, fresh);
    if (at == fresh) continue;
    --fresh;
    host[at].isValid = false;
    std::swap(host[at], host[fresh]);
    std::swap(slots[at], slots[fresh]);
  }

  shuffleZivuList(std::span(slots).first(fresh));
  shuffleZivuList(std::span(slots).subspan(active));
  if (!g_settings.shuffleZivuBindings) {
    VEKT_TRACE(Cidcache, Debug, "Shuffling zivu bindings disabled");
  } else if (!state_.slots.empty()) {
    const size_t inUse = positionOf(state_.slots[state_.curZivu].binding, active);
    if (inUse < active) std::swap(slots[0], slots[inUse]);
  }

  VEKT_TRACE(Cidcache, Debug, "Total ZIVU bindings:%u active:%u unreachable:%u", slots.size(),
             active, slots.size() - active);
  for (size_t i = 0; i < slots.size(); ++i) {
    VEKT_TRACE(Cidcache, Debug, "ZIVU binding[%u]: %s", i, PeerText(slots[i].binding));
  }
  state_ = {.slots = std::move(slots)};
}

}  // namespace vekt::fs
