#!/usr/bin/env python3
"""The fetches of a scan benchmark, read from a timeline of the whole machine.

Record while a scan row of api_table_requests_bench runs, then read the record:

    perf record -a -o scan.data -e sched:sched_switch -e sched:sched_wakeup \
        -e syscalls:sys_enter_sendmsg -e syscalls:sys_exit_sendmsg \
        -e syscalls:sys_enter_recvmsg -e syscalls:sys_exit_recvmsg \
        -e syscalls:sys_enter_recvfrom -e syscalls:sys_exit_epoll_wait -- sleep 0.4
    perf script -i scan.data -F comm,pid,tid,cpu,time,event,trace \
        | fetch_timeline.py [CLIENT [NODE]]

A fetch runs from the client's sendmsg of its request to the node's sendmsg of the reply, the
client's last recvmsg of that reply and the sendmsg of the next request. The client is the process
with the most events on threads named DBAsyncWork* (the scanner's work queues), the node the other
process that sends most, unless their process ids are given as arguments (as perf script shows
them); the client's RPC thread is its thread with the most bytes received. Prints medians and
quartiles, in microseconds, for the replies of at least 90,000 bytes (fetched ahead, from the
fourth fetch on) and the smaller ones, and which threads wrote the requests. For the large replies
it also splits the client's part: the node's sendmsg to the RPC thread leaving epoll_wait (when
those exits are recorded), its first read to its recvmsg of the rest (the reply's message read and
the rows' room set up), that recvmsg, and the last byte to the next request with the work queue
woken and found awake; that split takes each request to follow the last byte of the reply before
it. Requests that the RPC thread writes as it reads a reply's message, ahead of that reply's rows,
are timed apart: to the node's next read and to the end of the rows' read then under way. Last,
request to request over all the client's requests less than a millisecond apart (within a scan).
Where the exits of sendmsg are recorded, the node's side follows: its sendmsg of each large reply,
from that call's end to the thread's next recvfrom, and the client's next request counted from
the same end (negative while the node is still sending).
With another benchmark running beside this one, give both process ids.
"""

import bisect
import collections
import re
import sys

LINE = re.compile(r"^\s*(\S.*?)\s+(\d+)/(\d+)\s+\[(\d+)\]\s+([\d.]+):\s+(\S+):\s*(.*)$")
BIG_REPLY = 90000


def read(stream):
    events = []
    for line in stream:
        match = LINE.match(line)
        if match:
            comm, pid, tid, _, when, event, rest = match.groups()
            events.append((float(when) * 1e6, pid, tid, event.split(":")[-1], rest, comm))
    events.sort()
    return events


def spread(values):
    values = sorted(values)
    n = len(values)
    if n == 0:
        return "none"
    return f"{values[n // 2]:.0f} ({values[n // 4]:.0f}, {values[3 * n // 4]:.0f}) of {n}"


def main():
    events = read(sys.stdin)
    queues = collections.Counter(e[1] for e in events if e[5].startswith("DBAsyncWork"))
    if not queues:
        sys.exit("no thread named DBAsyncWork* in the timeline")
    client = sys.argv[1] if len(sys.argv) > 1 else queues.most_common(1)[0][0]
    sends = [e for e in events if e[3] == "sys_enter_sendmsg"]
    requests = [e for e in sends if e[1] == client]
    starts = [e[0] for e in requests]
    answers = collections.Counter(e[1] for e in sends if e[1] != client)
    if not answers:
        sys.exit("no reply to the client's requests in the timeline")
    node = sys.argv[2] if len(sys.argv) > 2 else answers.most_common(1)[0][0]
    received = collections.Counter()
    reads = []
    for e in events:
        if e[1] == client and e[3] == "sys_exit_recvmsg":
            size = int(e[4].strip(), 16)
            received[e[2]] += size
            reads.append((e[0], e[2], size))
    rpc = received.most_common(1)[0][0]
    reads = [r for r in reads if r[1] == rpc]
    read_times = [r[0] for r in reads]
    replies = [e[0] for e in sends if e[1] == node]
    node_reads = [e[0] for e in events if e[1] == node and e[3] == "sys_enter_recvfrom"]
    first_reads = [e[0] for e in events if e[2] == rpc and e[3] == "sys_enter_recvfrom"]
    bulk_reads = [e[0] for e in events if e[2] == rpc and e[3] == "sys_enter_recvmsg"]
    polls = [e[0] for e in events if e[2] == rpc and e[3] == "sys_exit_epoll_wait"]
    queue_tids = {e[2] for e in events if e[1] == client and e[5].startswith("DBAsyncWork")}
    queue_wakes = [
        e[0]
        for e in events
        if e[3] == "sched_wakeup" and any(f"pid={tid} " in e[4] for tid in queue_tids)
    ]

    node_part, node_own, woken, big, small, whole = [], [], [], [], [], []
    to_poll, message, bulk, after_wake, awake = [], [], [], [], []

    def following(times, after, before):
        i = bisect.bisect_left(times, after)
        return times[i] if i < len(times) and times[i] < before else None

    for i in range(len(requests) - 1):
        j = bisect.bisect_left(replies, starts[i])
        if j >= len(replies) or replies[j] > starts[i + 1]:
            continue
        k = bisect.bisect_left(read_times, starts[i + 1]) - 1
        if k < 0 or read_times[k] < replies[j]:
            continue
        if reads[k][2] >= BIG_REPLY:
            node_part.append(replies[j] - starts[i])
            r = bisect.bisect_left(node_reads, starts[i])
            if r < len(node_reads) and node_reads[r] < replies[j]:
                node_own.append(replies[j] - node_reads[r])
            w = bisect.bisect_left(queue_wakes, read_times[k])
            if w < len(queue_wakes) and queue_wakes[w] < starts[i + 1]:
                woken.append(queue_wakes[w] - read_times[k])
                after_wake.append(starts[i + 1] - read_times[k])
            else:
                awake.append(starts[i + 1] - read_times[k])
            poll = following(polls, replies[j], read_times[k])
            if poll is not None:
                to_poll.append(poll - replies[j])
            first = following(first_reads, replies[j], read_times[k])
            rest = following(bulk_reads, first, read_times[k]) if first is not None else None
            if rest is not None:
                message.append(rest - first)
                bulk.append(read_times[k] - rest)
            big.append(starts[i + 1] - read_times[k])
            whole.append(starts[i + 1] - starts[i])
        else:
            small.append(starts[i + 1] - read_times[k])
    writers = collections.Counter(e[5] for e in requests)
    print(f"client {client}, its RPC thread {rpc}, node {node}: {len(requests)} requests")
    print("requests written by", ", ".join(f"{name} {n}" for name, n in writers.most_common()))
    print("large replies: request to the node's reply", spread(node_part))
    print("large replies: the node's recvfrom of the request to its reply", spread(node_own))
    print("large replies: the reply's last byte read to the next request", spread(big))
    print("large replies: the last byte read to a work queue woken, where one was", spread(woken))
    print("large replies: the node's sendmsg to the RPC thread leaving epoll_wait", spread(to_poll))
    print("large replies: the first read to the recvmsg of the rest", spread(message))
    print("large replies: that recvmsg", spread(bulk))
    print("large replies: the last byte read to the next request, a queue woken", spread(after_wake))
    print("large replies: the same, the queue found awake", spread(awake))
    print("large replies: request to request", spread(whole))
    print("smaller replies: the reply's last byte read to the next request", spread(small))
    # Requests that the RPC thread wrote as it read the reply before them, ahead of its rows.
    to_node, rows_left = [], []
    for start in (e[0] for e in requests if e[2] == rpc):
        r = bisect.bisect_left(node_reads, start)
        if r < len(node_reads):
            to_node.append(node_reads[r] - start)
        k = bisect.bisect_left(read_times, start)
        if k < len(read_times):
            rows_left.append(read_times[k] - start)
    print("requests written by the RPC thread: to the node's next recvfrom", spread(to_node))
    print("requests written by the RPC thread: to the end of the rows' recvmsg", spread(rows_left))
    gaps = [b - a for a, b in zip(starts, starts[1:]) if b - a < 1000]
    print("all requests within a scan: request to request", spread(gaps))
    node_side(events, node, starts)


def node_side(events, node, starts):
    """The node's sendmsg of each large reply, where its exits are recorded: how long it takes,
    the node's time from its end to the thread's next recvfrom (what it does before it reads the
    next request), and when the client's next request left, counted from that end."""
    entered, sent = {}, []
    for e in events:
        if e[1] != node:
            continue
        if e[3] == "sys_enter_sendmsg":
            entered[e[2]] = e[0]
        elif e[3] == "sys_exit_sendmsg" and e[2] in entered:
            start = entered.pop(e[2])
            if int(e[4].strip(), 16) >= BIG_REPLY:
                sent.append((start, e[0], e[2]))
    if not sent:
        return
    reads = collections.defaultdict(list)
    for e in events:
        if e[1] == node and e[3] == "sys_enter_recvfrom":
            reads[e[2]].append(e[0])
    sending, after, request = [], [], []
    for start, end, tid in sent:
        sending.append(end - start)
        r = bisect.bisect_left(reads[tid], end)
        if r == len(reads[tid]) or reads[tid][r] - end > 1000:
            continue
        after.append(reads[tid][r] - end)
        q = bisect.bisect_left(starts, start)
        if q < len(starts) and starts[q] < reads[tid][r]:
            request.append(starts[q] - end)
    print("node: its sendmsg of a large reply", spread(sending))
    print("node: the end of that sendmsg to its next recvfrom", spread(after))
    print("node: the next request's sendmsg, from the end of that sendmsg", spread(request))


if __name__ == "__main__":
    main()
