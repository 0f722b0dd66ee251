#include "minicluster/services/quiet_partitions.h"

#include <algorithm>
#include <limits>

#include "minicluster/model/tables.h"

namespace vekt::fs::minicluster {

std::string PartitionId(const FidMsg& table, std::string_view prefix) {
  return table.SerializeAsString() + std::string(prefix);
}

QuietLook::QuietLook(std::vector<std::string> fetched, Partitions quieted)
    : fetched_(std::move(fetched)), quieted_(std::move(quieted)) {}

bool QuietLook::Fetched(const std::string& id) const {
  return std::ranges::count(fetched_, id) > 0;
}

void QuietLook::Begin(const Listener* listener) {
  if (listener == nullptr) return;
  watches_ = listener->watches;
  // Those told before are told again, for another fetcher of the consumer may have been told.
  for (const std::string& id : listener->told) {
    const auto quiet = listener->quiet.find(id);
    if (quiet != listener->quiet.end() && !Fetched(id)) looking_.emplace_back(*quiet);
  }
}

bool QuietLook::ReadLogs(const Txn& txn) {
  // The log is read in the fetch's snapshot, as the scans are, so no write falls between the look
  // that quieted a partition and the next.
  const auto read = [&](const std::string& table, uint64_t from) {
    FidMsg fid;
    if (!fid.ParseFromString(table)) return;
    logEnd_[table] = MessageWritesSince(txn, fid, from, [&](std::string_view prefix) {
      // An entry without a prefix may be of any partition of its table.
      written_.insert(prefix.empty() ? table : PartitionId(fid, prefix));
    });
  };
  for (const auto& [table, watch] : watches_) read(table, watch.upTo);
  // A table quieted in for the first time is looked through from here on.
  for (const auto& [id, partition] : quieted_) {
    const std::string table = partition.table.SerializeAsString();
    if (!logEnd_.contains(table)) read(table, std::numeric_limits<uint64_t>::max());
  }
  return !written_.empty();
}

void QuietLook::Choose(const Listener* listener) {
  if (listener == nullptr) return;
  std::set<std::string> chosen;
  const auto look = [&](const std::string& id, const QuietPartition& partition) {
    if (!partition.told && !Fetched(id) && chosen.insert(id).second) {
      looking_.emplace_back(id, partition);
    }
  };
  for (const std::string& name : written_) {
    if (!logEnd_.contains(name)) {
      if (const auto one = listener->quiet.find(name); one != listener->quiet.end()) {
        look(one->first, one->second);
      }
      continue;
    }
    // A whole table's: rare, for rows that a write placed by no partition.
    for (const auto& [id, partition] : listener->quiet) {
      if (partition.table.SerializeAsString() == name) look(id, partition);
    }
  }
}

void QuietLook::End(Listener& listener, const std::vector<std::string>& woken,
                    const std::vector<std::string>& failed) const {
  // The log has been looked through to its end here for every partition quiet when this fetch
  // began; unless another fetch quieted one meanwhile, from a snapshot that may be earlier.
  for (const auto& [table, seen] : watches_) {
    TableWatch& watch = listener.watches[table];
    if (watch.quietings == seen.quietings) watch.upTo = std::max(watch.upTo, logEnd_.at(table));
  }
  for (const std::vector<std::string>* gone : {&fetched_, &failed}) {
    for (const std::string& id : *gone) {
      listener.quiet.erase(id);
      listener.told.erase(id);
    }
  }
  for (const auto& [id, partition] : quieted_) {
    listener.quiet.insert_or_assign(id, partition);
    const std::string table = partition.table.SerializeAsString();
    const auto [watch, fresh] = listener.watches.try_emplace(table);
    watch->second.upTo =
        fresh ? logEnd_.at(table) : std::min(watch->second.upTo, logEnd_.at(table));
    ++watch->second.quietings;
  }
  for (const std::string& id : woken) {
    if (const auto it = listener.quiet.find(id); it != listener.quiet.end()) {
      it->second.told = true;
      listener.told.insert(id);
    }
  }
}

}  // namespace vekt::fs::minicluster
