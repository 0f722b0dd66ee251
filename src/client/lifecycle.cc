// How a VekClient is made and unmade.

#include <atomic>
#include <chrono>
#include <iterator>
#include <mutex>

#include "client/debug_program.h"
#include "client/process_startup.h"
#include "client/vek_client.h"
#include "cluster/identity/ticket_keeper.h"
#include "trace/gtrace.h"
#include "trace/trace.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

using Options = const ClientOptions&;

// The result may point into `clusterName`, so it must not outlive that string.
const char* NameForTrace(const std::string& clusterName) {
  return clusterName.empty() ? "(no-name)" : clusterName.c_str();
}

// An operator's tool changes the threshold in the trace's control segment. This is what the segment
// held when a monitor last looked.
constinit std::atomic<int> g_segmentThreshold = -1;

// Acts on a change only, so a setting altered by other means stands until the segment changes
// again. The exchange lets one of several monitors apply a given change: if the segment goes from
// 100 to 250, the first swaps out 100 and sets 250, and the next swaps out 250 and does nothing. A
// change to -1 is remembered but not applied.
void TakeSlowOpsThreshold(VekClient&) {
  const int threshold = GT().GetSlowOpsTraceThreshold();
  if (g_segmentThreshold.exchange(threshold) != threshold && threshold != -1) {
    g_settings.slowOpsTraceThreshold = threshold;
  }
}

// What the monitor thread does in each cycle, in this order.
constexpr void (*kMonitorChores[])(VekClient&) = {
    [](VekClient& client) { client.tickets().KeepFresh(); },
    [](VekClient& client) { client.direntCache().ScanStaleEntries(); },
    TakeSlowOpsThreshold,
    [](VekClient& client) { client.features().CountDownRdmaRetry(); },
};

// The chores run once before the first sleep, so a new client's ticket is looked at straight away.
// The interval is read again in each cycle, so a changed setting counts from the next sleep.
// Closing the client ends the sleep and the loop, which lets the thread be joined.
void ClientMonitorThread(VekClient& client) {
  do {
    for (const auto chore : kMonitorChores) chore(client);
  } while (client.threads().SleepUnlessClosing(
      std::chrono::seconds(g_settings.ticketRefreshInterval.get())));
}

// Without a monitor the client's ticket would never be read again: it would fail every call once
// the ticket ran out, so no client is made without one.
int StartMonitorThread(VekClient& client, Options) {
  static constinit std::once_flag published;
  // The first client writes the configured threshold to the segment and remembers the same value,
  // so that its monitor does not mistake older content for a change. Repeating this for later
  // clients would overwrite what an operator has set since.
  std::call_once(published, [] {
    g_segmentThreshold = g_settings.slowOpsTraceThreshold;
    GT().SetSlowOpsTraceThreshold(g_segmentThreshold);
  });
  // The thread keeps a reference to the client, so it has to be joined before the client is taken
  // apart.
  const auto monitor = [&client] { ClientMonitorThread(client); };
  if (const int err = client.threads().StartOnce("ClientMonitor", monitor)) {
    VEKT_TRACE(Client, Err, "StartMonitorThread : Monitor thread start failed %s (%d)",
               STRERROR(err), err);
    return err;
  }
  return 0;
}

int ObtainTicket(VekClient& client, Options) {
  const int err = client.tickets().CheckAndGetTicket();
  if (err != 0) {
    VEKT_TRACE(Client, Err, "Failed to Get Ticket for cluster %s, error %s(%lld)",
               NameForTrace(client.clusterName()), STRERROR(err), err);
  }
  return err;
}

int ConnectToCluster(VekClient& client, Options options) {
  return client.ConnectToCluster(options);
}

// `start` returns 0 or an errno. When the client goes, its threads are joined, and then the steps
// that succeeded are stopped in reverse. Either function may be null.
struct ClientStep {
  int (*start)(VekClient&, Options) = nullptr;
  void (*stop)(VekClient&) = nullptr;
};

// The order matters in both directions. The ticket is obtained before the cluster is contacted,
// and a client is offered for debugging last and withdrawn first. A null start marks a place for
// teardown: AwaitEvents stands after the asynchronous reads and writes, so events are awaited
// before those are stopped. The monitor needs no stop, as its thread is joined beforehand.
constexpr ClientStep kClientSteps[] = {
    {ObtainTicket},
    {ConnectToCluster},
    {[](VekClient& client, Options) { return client.StartPosixClient(); }},
    // Each area's own steps, which may call the cluster.
    {[](VekClient& client, Options) { return client.StartTiering(&client); }},
    {nullptr, [](VekClient& client) { client.StopDataPath(); }},
    // After the data path, so that the data path stops only once its tiered reads have gone.
    {[](VekClient& client, Options) {
       client.StartTieredReads();
       return 0;
     },
     [](VekClient& client) { client.StopTieredReads(); }},
    {[](VekClient& client, Options) {
       client.StartAsyncReads(client);
       return 0;
     },
     [](VekClient& client) { client.StopAsyncReads(client); }},
    {[](VekClient& client, Options) {
       client.StartAsyncWrites(client);
       return 0;
     },
     [](VekClient& client) { client.StopAsyncWrites(client); }},
    {nullptr, [](VekClient& client) { client.AwaitEvents(); }},
    {StartMonitorThread},
    {[](VekClient& client, Options) { return OfferClientForDebug(client); },
     WithdrawClientFromDebug},
};

}  // namespace

// The facets are bases of this one object and get references to one another, some to bases not yet
// constructed. Their constructors may therefore keep such a reference but not use what it names;
// work across facets belongs in kClientSteps. The casts serve facets that take a single argument:
// a plain *this would match their copy constructors too, since VekClient derives from them.
VekClient::VekClient(const ClientOptions& options)
    : ClientCore(options),  //
      EmbedderCalls(static_cast<ClientCore&>(*this)),
      AsyncEvents(static_cast<ClientCore&>(*this)),
      AccessChecks(static_cast<ClientCore&>(*this)),
      PosixClient(*this, getVektBuildVersion()),
      FileCaches(static_cast<ClientCore&>(*this)),
      AttrReader(*this, *this),
      PathResolver(*this, *this, *this),
      FileOpener(*this, *this, *this, *this),
      AsyncAttributes(*this, *this, *this),
      Namespace(*this, *this, *this, *this, *this),
      DataPath(*this, *this, *this, *this),
      SecurityPolicies(*this, *this, *this),
      ExtendedAttributes(*this, *this),
      AsyncPolicies(*this, *this, *this),
      AsyncLinks(*this, *this, *this),
      AsyncPaths(*this, *this, *this, *this, *this),
      AsyncFiles(*this, *this, *this, *this),
      AsyncFileReader(*this, *this, *this, *this),
      AsyncCreates(*this, *this),
      AsyncRenames(*this, *this, *this),
      AsyncListing(*this, *this, *this),
      AsyncTreeRemoval(*this, *this, *this, *this),
      AsyncWrites(*this, *this, *this, *this),
      Volumes(*this, *this),
      Tables(*this, *this, *this, *this, *this),
      Tiering(*this, *this, *this, *this, *this, *this, *this, *this),
      ObjectStore({{.core = *this,
                    .attrs = *this,
                    .paths = *this,
                    .opener = *this,
                    .sync = *this,
                    .dirs = *this,
                    .entries = *this,
                    .trees = *this,
                    .kv = *this},
                   *this,
                   *this}) {
  GetInodeTable().set_client(this);
}

// The count moves on after a step has succeeded, so a failing step is not stopped later. If the
// monitor at index 9 fails, stepsDone_ stays 9 and teardown begins with index 8, AwaitEvents. A
// null start counts as success, so its stop will run.
int VekClient::Init(const ClientOptions& options) {
  for (; stepsDone_ < std::size(kClientSteps); ++stepsDone_) {
    const auto start = kClientSteps[stepsDone_].start;
    if (const int err = start != nullptr ? start(*this, options) : 0) return err;
  }
  return 0;
}

VekClient::~VekClient() {
  VEKT_TRACE(Client, Debug, "VekClient object destructor");
  // Must precede the loop: the monitor's chores use the tickets, caches and features of a client
  // that is still whole.
  threads().StopAll();
  while (stepsDone_ > 0) {
    if (const auto stop = kClientSteps[--stepsDone_].stop) stop(*this);
  }
  VEKT_TRACE(Client, Debug, "VekClient object destroyed");
}

VekClient* VekClient::GetClient(const ClientOptions& options, int* errOut) {
  int ignored = 0;
  // Aliases the caller's variable if there is one, so that it holds 0 after success and the errno
  // after a failure.
  int& err = errOut != nullptr ? *errOut : ignored;
  err = JavaInit(options.params, options.jniEnv, options.numRpcThreads);
  if (err != 0) {
    VEKT_TRACE(Client, Err, "JavaInit: failed with err: %d", err);
    return nullptr;
  }

  auto* client = new VekClient(options);
  err = client->Init(options);
  if (err != 0) {
    VEKT_TRACE(Client, Err, "Failed to initialize client for cluster %s, error %s(%lld)",
               NameForTrace(options.clusterName), STRERROR(err), err);
    // Works on a partly started client, because the destructor undoes just the steps that
    // stepsDone_ counts.
    delete client;
    return nullptr;
  }
  VEKT_TRACE(Client, Debug,
             "Initialized client asyncSubscriptionCallbackEnabled %d, scanPrefetchBytes %u",
             client->params().asyncSubscriptionCallbackEnabled, client->params().scanPrefetchBytes);
  return client;
}

// Destroys the client at once, whatever its connection count, so the caller must know that nobody
// uses it any more.
void VekClient::PutClient(VekClient* client) { delete client; }

}  // namespace vekt::fs
