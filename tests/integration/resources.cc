#include "tests/integration/resources.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "file/data/regular_pages.h"
#include "file/data/shmem.h"

namespace vekt::soak {
namespace {

// The socket inodes of TCP connections of the process's network, with whether the peer has
// closed its end.
std::map<std::string, bool> TcpSockets(const std::filesystem::path& proc) {
  std::map<std::string, bool> sockets;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::ifstream in(proc / table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      constexpr char kCloseWait[] = "08";
      sockets[inode] = state == kCloseWait;
    }
  }
  return sockets;
}

// The socket inodes by which the mini cluster's fixture talks to its processes.
std::set<std::string> FixtureSockets() {
  std::set<std::string> sockets;
  std::ifstream in("/proc/self/net/unix");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, path;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
    if (path.starts_with("@vekt-minicluster-")) sockets.insert(inode);
  }
  return sockets;
}

// The descriptors, connections and threads of the process of `proc`, with the mini cluster's
// sockets left out when `fixture`.
Holdings CountIn(const std::filesystem::path& proc, bool fixture) {
  Holdings held;
  const auto tcp = TcpSockets(proc);
  const auto fixtureSockets = fixture ? FixtureSockets() : std::set<std::string>();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error) continue;  // The directory's own descriptor, gone by now.
    if (!target.starts_with("socket:[")) {
      ++held.files;
      continue;
    }
    const std::string inode = target.substr(8, target.size() - 9);
    if (const auto found = tcp.find(inode); found != tcp.end()) {
      ++held.connections;
      held.halfClosed += found->second;
    } else if (!fixtureSockets.contains(inode)) {
      ++held.files;
    }
  }
  // The library names its threads; those that keep the program's name are the program's own and,
  // in this process, the fixture's, which has one for each connection that a node makes to it.
  std::string program;
  std::getline(std::ifstream(proc / "comm"), program);
  for (const auto& entry : std::filesystem::directory_iterator(proc / "task", error)) {
    std::string name;
    std::getline(std::ifstream(entry.path() / "comm"), name);
    if (name == program) continue;
    ++held.threadNames[name];
    ++held.threads;
  }
  return held;
}

}  // namespace

Holdings Count() {
  Holdings held = CountIn("/proc/self", true);
  held.heapPages = fs::regularPages().PagesInUse();
  held.freeSegmentPages = fs::shmem().GetNumAvailPages();
  held.lostSegmentPages = static_cast<int64_t>(fs::shmem().GetNumLostPages());
  return held;
}

Holdings CountOf(pid_t pid) { return CountIn("/proc/" + std::to_string(pid), false); }

std::string Returned(const Holdings& start, const std::function<Holdings()>& count) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(45);
  while (true) {
    const Holdings now = count();
    // Only a try that a server left unanswered loses its pages, a few each: a tenth of the segment
    // lost in one run means that answered tries lose theirs too, counted or not.
    const int64_t lost = now.lostSegmentPages - start.lostSegmentPages;
    if (lost * 10 > start.freeSegmentPages) {
      return "the process kept " + std::to_string(lost) +
             " segment pages from reuse for good, more than unanswered tries lose; it holds " +
             now.ToString();
    }
    const bool back = now.files <= start.files && now.threads <= start.threads &&
                      now.halfClosed == 0 && now.heapPages <= start.heapPages &&
                      now.freeSegmentPages + lost >= start.freeSegmentPages;
    if (back) return {};
    if (Clock::now() > deadline) {
      return "the process holds " + now.ToString() + ", but held " + start.ToString();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string Holdings::ToString() const {
  std::ostringstream out;
  out << files << " descriptors, " << connections << " connections (" << halfClosed
      << " closed by the peer), " << threads << " threads, " << heapPages << " heap pages in use, "
      << freeSegmentPages << " free segment pages (" << lostSegmentPages
      << " kept from reuse for good); threads:";
  for (const auto& [name, count] : threadNames) out << " " << count << " " << name;
  return out.str();
}

}  // namespace vekt::soak
