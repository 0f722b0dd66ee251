/*
 * Turns cluster configuration text into entries, one line at a time: a cluster name, then hosts
 * and key=value options separated by spaces. The parser keeps the whole text and a position in it;
 * GetNextEntry moves on from there, while the lookups rewind and scan from the top. There is one
 * current entry, so a returned pointer holds only until the next call that reads an entry. Options
 * go to a process-wide sink, and a line whose option it refuses yields no entry.
 */
#include "base/cluster_conf.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/host.h"
#include "base/strings.h"

namespace vekt::fs {
namespace {

class RefusingSink final : public ClusterOptionSink {
  // Until a sink is installed, every line that carries an option is therefore skipped.
  int ParseClusterOptions(std::string_view, std::string_view) override { return ENOSYS; }
  void SetClusterConfParsingDone() override {}
};

constinit RefusingSink g_refusingSink;
constinit std::atomic<ClusterOptionSink*> g_optionSink{nullptr};

uint32_t LineHash(std::string_view line) {
  uint32_t hash = 0;
  // The signed cast gives bytes above 127 the same hash whether or not plain char is signed. "ab"
  // gives 97 * 31 + 98 = 3105; larger values wrap.
  for (char c : line) hash = hash * 31 + static_cast<uint32_t>(static_cast<signed char>(c));
  return hash;
}

// Returns the host part and the port, 0 for none, of the reading of `text` that gave `ip`.
std::optional<Endpoint> ParseAddressItem(std::string_view text, IpAddr* ip) {
  // "[::1]" is an address without a port. "[::1]:7222" does not end in a bracket and is read as a
  // socket address below.
  if (text.starts_with('[') && text.ends_with(']')) {
    text = text.substr(1, text.size() - 2);
  } else if (uint16_t port; ip->parseSocket(text, &port)) {
    return SplitEndpoint(text);
  }
  if (!ip->parseString(text)) return std::nullopt;
  return Endpoint{text, 0};
}

}  // namespace

void SetClusterOptionSink(ClusterOptionSink* sink) {
  g_optionSink.store(sink, std::memory_order_release);
}

ClusterOptionSink& GetClusterOptionSink() {
  ClusterOptionSink* sink = g_optionSink.load(std::memory_order_acquire);
  return sink != nullptr ? *sink : g_refusingSink;
}

ZIVUHost::ZIVUHost(std::string_view token) {
  for (std::string_view item : SplitTokens(token, ";")) {
    if (ips_.size() == kMaxIps) break;
    ParseZivuInfo(item);
  }
}

void ZIVUHost::ParseZivuInfo(std::string_view item) {
  const size_t comma = item.find(',');
  IpAddr ip;
  const auto endpoint = ParseAddressItem(comma == item.npos ? item : item.substr(comma + 1), &ip);
  // An unreadable item is skipped and the token's other items still count.
  if (!endpoint) return;

  ips_.push_back(ip);
  // The host has one port for all its addresses: the last one given wins, and an item without a
  // port leaves it alone.
  if (endpoint->port != 0) port_ = endpoint->port;
  if (comma != item.npos) {
    host_ = item.substr(0, comma);
  } else if (item.find_first_of("[]") == item.npos &&
             !IpAddr().parseString(endpoint->host, /*skipParseHostName=*/true)) {
    host_ = endpoint->host;
  }
}

bool ZIVUHost::ContainsIP(const IpAddr& ip) const {
  return std::ranges::find(ips_, ip) != ips_.end();
}

void ZIVUHost::ResolveName(std::string_view name) {
  const std::vector<IpAddr> addresses = ResolveHost(name, IPV4);
  if (!addresses.empty() && ips_.size() < kMaxIps) ips_.push_back(addresses.front());
}

bool ZIVUHost::ConvertIP(const char* text, uint32_t* address) {
  uint32_t a, b, c, d;
  const bool complete = sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) == 4;
  *address = complete ? a << 24 | b << 16 | c << 8 | d : 0;
  return complete;
}

std::optional<std::string_view> NextClusterLine(std::string_view* text) {
  // A line counts only once its newline is found; whatever follows the last newline stays in
  // `*text`.
  for (size_t end; (end = text->find('\n')) != text->npos;) {
    const std::string_view line = text->substr(0, end);
    text->remove_prefix(end + 1);
    if (!line.empty() && line.front() != '#') return line;
  }
  return std::nullopt;
}

std::string DefaultClusterConfPath() { return VektHomePath("/conf/vekt-clusters.conf"); }

ClusterConfParser::ClusterConfParser(const char* path) {
  // The temporary path string lives until Open returns, so its pointer stays good for the call.
  Open(path != nullptr ? path : DefaultClusterConfPath().c_str());
}

ClusterConfParser::ClusterConfParser(const char* text, int length) {
  if (text == nullptr || length <= 0) {
    printf("Zero size string passed for configuration");
    return;
  }
  // The text is copied and no file is opened, so a later rewind only resets the position.
  text_.assign(text, length);
}

bool ClusterConfParser::Open(const char* path) {
  int err = OpenRegularFile(path, &file_);
  // The descriptor stays open afterwards so that rewind can read the file again.
  if (err == 0) err = ReadAll(file_.get(), &text_);
  if (err != 0) printf("error opening %s, err=%s\n", path, ErrnoText(err).c_str());
  return err == 0;
}

bool ClusterConfParser::SetNewClusterConfFile(const char* path) {
  if (path == nullptr) {
    printf("confFile file is empty");
    return false;
  }
  // The old text goes before the new path is tried, so a failure leaves a parser without entries.
  file_.reset();
  text_.clear();
  position_ = 0;

  if (struct stat status; stat(path, &status) != 0) {
    printf("stat on file %s returned error: %s", path, ErrnoText(errno).c_str());
    return false;
  }
  if (!Open(path)) return false;
  printf("Cluster conf file: %s updated\n", path);
  return true;
}

void ClusterConfParser::rewind() {
  position_ = 0;
  // Reads the same open file again, so changes made in place are seen, but a new file moved over
  // the path is not. If the read fails the text is emptied rather than left half read.
  if (file_ && lseek(file_.get(), 0, SEEK_SET) == 0 && ReadAll(file_.get(), &text_) != 0) {
    text_.clear();
  }
}

const ClusterConfEntry* ClusterConfParser::GetNextEntry() {
  std::string_view rest = std::string_view(text_).substr(position_);
  // Destroys the entry handed out last, which ends the life of pointers to it.
  entry_.reset();
  while (!entry_) {
    const std::optional<std::string_view> line = NextClusterLine(&rest);
    if (!line) break;
    entry_ = ParseLine(*line);
  }
  // Whatever is unread marks the place: with 60 of 100 bytes left, the next call starts at 40.
  position_ = text_.size() - rest.size();
  return entry_ ? &*entry_ : nullptr;
}

const ClusterConfEntry* ClusterConfParser::FindEntry(std::string_view name) {
  const std::string wanted(name);  // `name` may point into the entry that is about to go.
  rewind();
  while (const ClusterConfEntry* entry = GetNextEntry()) {
    if (EqualsIgnoreCase(entry->GetClusterName(), wanted)) return entry;
  }
  return nullptr;
}

const char* ClusterConfParser::GetDefaultClusterName() {
  // The default is the first line that parses, so lines skipped by ParseLine do not count.
  rewind();
  const ClusterConfEntry* entry = GetNextEntry();
  return entry != nullptr ? entry->GetClusterName() : nullptr;
}

bool ClusterConfParser::ClusterContainsIP(std::string_view name, const IpAddr* ip, int port) {
  // Copied first, since FindEntry replaces the current entry and `ip` may point into it.
  const IpAddr wanted = *ip;
  const ClusterConfEntry* entry = FindEntry(name);
  // Port and address must match on the same host, not on two different ones.
  return entry != nullptr && std::ranges::any_of(entry->GetZIVUHosts(), [&](const ZIVUHost& host) {
           return host.GetPort() == port && host.ContainsIP(wanted);
         });
}

std::optional<ClusterConfEntry> ClusterConfParser::ParseLine(std::string_view line,
                                                             size_t maxHosts) {
  const std::vector<std::string_view> tokens = SplitTokens(line, " ");
  if (tokens.empty()) return std::nullopt;
  const std::string_view name = tokens.front();

  ClusterOptionSink& options = GetClusterOptionSink();
  std::vector<ZIVUHost> hosts;
  for (std::string_view token : std::span(tokens).subspan(1)) {
    if (token.find('=') != token.npos) {
      // One refused option drops the whole line, though options before it have already reached the
      // sink.
      if (options.ParseClusterOptions(name, token) != 0) return std::nullopt;
    } else if (hosts.size() < maxHosts) {
      // A token that gave no address is left out and does not use up a place under the limit.
      if (ZIVUHost host(token); host.GetNumIps() > 0) hosts.push_back(std::move(host));
    }
  }
  // A name without a usable host is no entry, and the sink is not told that parsing is done.
  if (hosts.empty()) return std::nullopt;
  options.SetClusterConfParsingDone();
  // The hash covers the whole line, so a changed option alters it as much as a changed host.
  return ClusterConfEntry(name, std::move(hosts), LineHash(line));
}

}  // namespace vekt::fs
