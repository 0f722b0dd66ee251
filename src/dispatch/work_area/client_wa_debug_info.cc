/*
 * Keeps tagged entries on one mutex-guarded list, which an entry joins at Init and leaves in its
 * destructor.
 */
#include "dispatch/work_area/client_wa_debug_info.h"

#include <mutex>

namespace vekt::fs {
namespace {

constinit std::mutex g_listLock;  // Guards the list and its entries.
constinit IntrusiveList<ClientWADebugInfo, &ClientWADebugInfo::link> g_clWAList;

}  // namespace

void ClientWADebugInfo::Init(ClientWAType type, void* wa) {
  std::lock_guard lock(g_listLock);
  waType = type;
  clWA = wa;
  // A repeated Init moves the entry to the back instead of linking it twice.
  g_clWAList.MoveToBack(this);
}

ClientWADebugInfo::~ClientWADebugInfo() {
  std::lock_guard lock(g_listLock);
  g_clWAList.Remove(this);
}

void FetchClientWAInfo(ClientWAType /*type*/) { std::lock_guard lock(g_listLock); }

}  // namespace vekt::fs
