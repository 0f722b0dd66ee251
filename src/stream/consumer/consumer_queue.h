// The queues on whose flushers consumers run their blocking background work. All are apart from
// the process's write queue so that a slow cursor put or meta server never holds up the flushers
// that send file writes. Process-wide, started on first use and never destroyed; thread-safe.
#pragma once

namespace vekt::fs {

class WriteQueue;

// Asynchronous commits, subscription work and heartbeats. Falls back to the process's write
// queue while not one of its own flushers can be started.
WriteQueue& ConsumerWriteQueue();

// Deletions of closed consumers, each of which waits for the commits, subscription work and
// heartbeats its consumer still has on the queue above: were they on that queue too, deletions
// on every flusher would wait for ever for work queued behind them. The same fallback.
WriteQueue& ConsumerDeletionQueue();

// The fetchers' helper calls, which wait for as long as a server holds them: apart from the
// process's queue, so that file writes never wait behind them, and from the consumers' queue, where
// a deletion joins its fetcher threads, which wait for their helpers (with as many deletions as
// flushers, a helper queued there would never run). The same fallback.
WriteQueue& FetchHelperQueue();

}  // namespace vekt::fs
