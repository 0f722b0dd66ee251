// The queue on whose flushers consumers run their blocking background work: asynchronous
// commits, subscription work, heartbeats and their own deletion. It is apart from the process's
// write queue so that a slow cursor put or meta server never holds up the flushers that send
// file writes. Process-wide, started on first use and never destroyed; thread-safe.
#pragma once

namespace vekt::fs {

class WriteQueue;

// Falls back to the process's write queue while not one of its own flushers can be started.
WriteQueue& ConsumerWriteQueue();

}  // namespace vekt::fs
