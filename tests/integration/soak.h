// One soak: workers of two users run seeded random operations on files, directories, symbolic
// links, modes and extended attributes through the C API, each in a directory of its own and
// checked against a model of it, while Chaos deals out faults. Now and then a worker reads a peer's
// file, also while the peer writes it, and the second user tries on the first one's tree what the
// modes forbid. Then, with the cluster healthy again, the whole tree is checked, and what the
// process holds must be what it held before.
//
// A table soak does the same with the rows of a table (tables/, a program of its own), a stream
// soak with the records of a stream's topic (stream_soak.cc), a tier soak with files that a
// volume's tier holds (tier_soak.cc), an embedding soak with the entries of an embedding server
// (embed_soak.cc), a key-value soak with the keys of key-value stores (kv/, a program of its
// own), and an object-store soak with buckets, their objects and accounts (objectstore/, a program
// of its own).
//
// The library starts once per process, so a process runs one soak.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vekt::soak {

struct SoakOptions {
  uint64_t seed = 1;
  double seconds = 4;  // Of work under faults.
  bool secure = false;
  bool async = false;  // The asynchronous data path.
  bool local = false;  // Data through shared memory.
  int workers = 4;
  // How long one call may take before the run counts as hung: it then prints the seed and the
  // command and ends the process.
  int callLimitSeconds = 90;
  // How long a call may go on once every node is up again and the faults have ended; a call that
  // takes longer fails the run.
  int healthyCallSeconds = 15;
  std::string repeat;  // The command that repeats the run.
  // Where to write the faults in the order that they are dealt out, and a record so written whose
  // faults the run deals out again in place of drawing its own; empty for neither.
  std::string record, replay;
  // Makes the servers drop the rows of one flushed put and answer that they took them, so that a
  // table soak shows that it notices a loss that nobody reported.
  bool plantDroppedRow = false;
  // Makes the servers answer one put of a stream's messages as stored without storing them, so
  // that a stream soak shows that it notices records lost behind a callback that reported success.
  bool plantLostRecord = false;
  // Makes the servers describe one offloaded cluster of a file as never written, as if the tier
  // had lost it, so that a tier soak shows that it notices the zeros a read then gives.
  bool plantLostCluster = false;
  // Makes the servers answer the one insert into a key-value store that carries the planted bytes
  // as stored and drop it, so that a key-value soak shows that it notices the key missing.
  bool plantDroppedInsert = false;
  // Makes the file server answer the completion of one bucket as done and drop it, so that ZIVU
  // never hears of the bucket and an object-store soak shows that it notices the bucket missing.
  bool plantLostBucket = false;
  // Makes the file server answer the first write of an embedding soak's last mix, on the healthy
  // cluster, as done and drop it, so that it shows that it notices the bytes missing when they
  // are read.
  bool plantDroppedWrite = false;
  // Makes the file server hold the first read of the embedding soak's last mix, on the healthy
  // cluster, for longer than a call may then take, so that it shows that it notices the slow call.
  bool plantSlowRead = false;
};

struct SoakResult {
  uint64_t operations = 0;
  uint64_t faults = 0;
  std::string summary;
  std::vector<std::string> failures;
};

SoakResult RunSoak(const SoakOptions& options);
// Through the C table API: puts (awaited one at a time, several in flight, or buffered and
// flushed), deletes of rows, families, columns and versions, increments, appends, gets, multi-row
// gets and scans with filters; through the table client beside it, check-and-puts and bulk loads;
// while tablets also split, merge and move. `async` and `local` are not used.
SoakResult RunTableSoak(const SoakOptions& options);
// Blocking puts of rows through the Java natives, in a virtual machine that runs the Java harness,
// and gets of the same rows through the C table API of this process, while tablets also split,
// merge and move. `plantDroppedRow` drops one put of the harness. `secure`, `async` and `local`
// are not used.
SoakResult RunJavaTableSoak(const SoakOptions& options);
// Through the C streams API: plain and idempotent producers and the members of two consumer groups,
// each made and ended at random, while the stream's tablets also split, merge and move.
// `async`, `local` and `workers` are not used.
SoakResult RunStreamSoak(const SoakOptions& options);
// Files written through the C API into a tiered volume, offloaded to its tier, damaged in the
// tier's stripelets and read back, while the tiering gateway and the file servers are killed and
// restarted and the gateway refuses, delays, cuts and damages its replies. `async` and `local` are
// not used.
SoakResult RunTierSoak(const SoakOptions& options);
// Seeded mixes of an embedding server's entries (files without a name, writes, reads, syncs with
// confirmation, deletions, files by path), one server process after another, while the cluster
// fails; one more mix once it is healthy. `plantDroppedWrite` drops the first write of the last
// mix, `plantSlowRead` delays its first read. `async`, `local` and `workers` are not
// used.
SoakResult RunEmbedSoak(const SoakOptions& options);
// Inserts, lookups, deletes and whole scans of key-value stores, one per worker and keyed by 32-bit
// or 64-bit numbers, through the table and scanner that embedding programs use, in their blocking,
// waiting and asynchronous forms and the scanner's list and callback forms. `async` and `local`
// are not used.
SoakResult RunKvSoak(const SoakOptions& options);
// Buckets of one account made, looked up and removed through the object store's administration,
// objects put into them, and an account made and removed, while ZIVU's masters move and its
// object-store calls go wrong too. `async` and `local` are not used.
SoakResult RunObjectStoreSoak(const SoakOptions& options);

}  // namespace vekt::soak
