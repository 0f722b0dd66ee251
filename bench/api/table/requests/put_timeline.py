#!/usr/bin/env python3
"""Where one call's time goes, from a timeline of the whole machine: a put or an RPC ping-pong.

Record while one of the put rows of api_table_requests_bench runs (BM_PutOnCallerThread,
BM_UnbufferedPut or BM_PutRpcPingPong), then read the record:

    perf record -a -o put.data -e sched:sched_switch -e sched:sched_wakeup \
        -e syscalls:sys_enter_sendmsg -e syscalls:sys_exit_recvfrom \
        -e syscalls:sys_exit_epoll_wait -- sleep 0.3
    perf script -i put.data -F comm,pid,tid,cpu,time,event,trace | put_timeline.py CLIENT PEER

CLIENT is the benchmark's process id, PEER the node's or the echo peer's, as perf script shows
them. These rows make one call at a time: a call runs from the client's sendmsg of its request to
the next sendmsg of the client, on whichever thread writes it (the caller's, a pool worker's for a
put through the API, or the RPC thread's, which writes some of the ping-pong's), and is cut into:

    request to peer        the request's sendmsg to the peer's recvfrom of it returning
    peer's own part        that recvfrom to the peer's sendmsg of the reply
    reply to client        that sendmsg to the client's RPC thread's recvfrom returning
    client RPC to sender   that recvfrom to the next request's writer running, nothing where the
                           RPC thread writes it
    sender to next call    that run to the next request's sendmsg (the callback, the put's
                           destroy, the next put made and encoded)

Prints the median and quartiles of each part in microseconds, and the processors the client's and
the peer's threads ran on. Tracing adds a microsecond or two to each event it records: compare
rows recorded the same way, not these figures with the benchmark's.
"""

import collections
import re
import sys

LINE = re.compile(r"^\s*(\S.*?)\s+(\d+)/(\d+)\s+\[(\d+)\]\s+([\d.]+):\s+(\S+):\s*(.*)$")
PARTS = (
    "request to peer",
    "peer's own part",
    "reply to client",
    "client RPC to sender",
    "sender to next call",
    "whole call",
)


def read(stream):
    events = []
    for line in stream:
        match = LINE.match(line)
        if match:
            _, pid, tid, cpu, when, event, rest = match.groups()
            events.append((float(when) * 1e6, pid, tid, event.split(":")[-1], rest, cpu))
    events.sort()
    return events


def spread(values):
    values = sorted(values)
    n = len(values)
    if n == 0:
        return "none"
    return f"{values[n // 2]:5.1f} ({values[n // 4]:.1f}, {values[3 * n // 4]:.1f})"


def first(events, start, end, test):
    for k in range(start, end):
        if test(events[k]):
            return k
    return None


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    client, peer = sys.argv[1], sys.argv[2]
    events = read(sys.stdin)
    def threads(event):
        return collections.Counter(e[2] for e in events if e[1] == client and e[3] == event)

    writers, readers = threads("sys_enter_sendmsg"), threads("sys_exit_recvfrom")
    if not writers or not readers:
        sys.exit("no call of the client in the timeline")
    rpc = readers.most_common(1)[0][0]
    sends = [k for k, e in enumerate(events) if e[1] == client and e[3] == "sys_enter_sendmsg"]
    parts = {name: [] for name in PARTS}
    for a, b in zip(sends, sends[1:]):
        got = first(events, a, b, lambda e: e[1] == peer and e[3] == "sys_exit_recvfrom")
        if got is None:
            continue
        answered = first(events, got, b, lambda e: e[1] == peer and e[3] == "sys_enter_sendmsg")
        if answered is None:
            continue
        read_back = first(
            events, answered, b, lambda e: e[2] == rpc and e[3] == "sys_exit_recvfrom"
        )
        if read_back is None:
            continue
        sender = events[b][2]
        ran = None
        if sender != rpc:
            ran = first(
                events,
                read_back,
                b,
                lambda e: e[3] == "sched_switch" and f"next_pid={sender} " in e[4] + " ",
            )
        # A writer that did not sleep runs on from the reply it was handed.
        ran_at = events[ran][0] if ran is not None else events[read_back][0]
        times = (events[a][0], events[got][0], events[answered][0], events[read_back][0], ran_at,
                 events[b][0])
        for name, begin, end in zip(PARTS, times, times[1:]):
            parts[name].append(end - begin)
        parts["whole call"].append(times[-1] - times[0])
    cpus = collections.Counter(e[5] for e in events if e[1] in (client, peer))
    print(f"client {client} (replies read by thread {rpc}), peer {peer}:"
          f" {len(parts['whole call'])} calls")
    written = ", ".join(f"{tid} {n}" for tid, n in writers.most_common(4))
    print("requests written by threads", written)
    print("processors:", ", ".join(f"{cpu} {n}" for cpu, n in cpus.most_common(4)))
    for name in PARTS:
        print(f"{name:22} {spread(parts[name])}")


if __name__ == "__main__":
    main()
