// What a secure request pays for tickets, against the least that could do the job.

#include <sys/stat.h>

#include "bench/support/compare.h"
#include "security/security.h"
#include "security/ticket/ticket_file.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

struct Server {
  explicit Server(benchmark::State& state) {
    Security::GenerateRandomKey(&key);
    std::string line;
    // The key comes first, as the ticket is made under it, and the chain stops at the first
    // failure. The same ticket is then written to a file under the cluster name "east", which
    // BM_TicketLookUp asks for.
    ok = security.SetKey(ServerKey, key) == 0 &&
         security.GenerateTicketAndKey(ServerKey, {"ada", 1000, {1000, 20}},
                                       {Security::MAX_EXPIRY_TIME}, {}, &held) == 0 &&
         FormatTicketFileLine("east", held, &line) == 0;
    test::PutFile(path, line);
    if (!ok || security.SetTicketAndKeyFile(path.c_str()) != 0) state.SkipWithError("no ticket");
  }

  const uint8_t* sealed() const {
    return reinterpret_cast<const uint8_t*>(held.encryptedticket().data());
  }
  int size() const { return static_cast<int>(held.encryptedticket().size()); }

  // The one instance of the process, so every run replaces the key and ticket file set by the run
  // before; the other members belong to a single run.
  Security& security = *Security::GetSecurityInstance();
  const std::string path = test::HomeDir() + "/ticket";
  Key key;
  TicketAndKey held;
  Ticket ticket;
  bool ok = false;
};

// The step is a template parameter, so the lambda is called directly and adds next to nothing to
// what is timed.
template <typename Step>
void Run(benchmark::State& state, Step step) {
  Server server(state);
  for (auto _ : state) server.ok &= step(server);
  if (!server.ok) state.SkipWithError("a step failed");
}

void BM_DecryptTicket(benchmark::State& state) {
  Run(state, [](Server& s) {
    return s.security.DecryptTicket(s.sealed(), s.size(), &s.ticket, nullptr) == 0;
  });
}

void BM_OpenAndParse(benchmark::State& state) {
  Run(state, [](Server& s) {
    // The opened ticket has to fit in here, as the size is passed along as the limit.
    uint8_t plain[512];
    int length = 0;
    // Uses the key held by the fixture, so no key has to be found, and starts after the first 3
    // bytes of the ticket, which are not part of what is opened.
    return Security::Decrypt(&s.key, s.sealed() + 3, s.size() - 3, plain, sizeof plain, &length) ==
               0 &&
           s.ticket.ParseFromArray(plain, length);
  });
}

void BM_TicketLookUp(benchmark::State& state) {
  Run(state, [](Server& s) {
    return s.security.GetTicketAndKeyForCluster(ServerKey, "east", &s.held) == 0;
  });
}

void BM_Stat(benchmark::State& state) {
  Run(state, [](Server& s) {
    struct stat status;
    return stat(s.path.c_str(), &status) == 0;
  });
}

BENCHMARK(BM_DecryptTicket);
BENCHMARK(BM_OpenAndParse);
BENCHMARK(BM_TicketLookUp);
BENCHMARK(BM_Stat);

// These names have no "/real_time" ending because the benchmarks are registered without
// UseRealTime.
const bench::Comparison kOpen("DecryptTicket vs open and parse", "BM_DecryptTicket",
                              "BM_OpenAndParse", 0);
const bench::Comparison kLookUp("ticket look-up vs stat", "BM_TicketLookUp", "BM_Stat", 0);

}  // namespace
}  // namespace vekt::fs
