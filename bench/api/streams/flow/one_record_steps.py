#!/usr/bin/env python3
"""One record's way, step by step, from outside the processes.

Runs `OneRecordMedian` of api_streams_flow_bench under `perf record` with user probes on a few
functions of the benchmark's program and the socket calls of every process of its tree, then
prints, over the run's records, the median time of each step and of the record's whole way. The
library and the stand-in carry no stamps of their own: the probes cost a few microseconds each
while they are set, and nothing once they are gone.

Run as root (probes), pinned as the benchmarks are:

    taskset -c 8-14 bench/api/streams/flow/one_record_steps.py [BENCH] [--keep DIR]
        [--sched] [--slow US]

With --sched it also records the scheduler's wake-ups and switches of the run's threads, and
prints, beside each step, how long a thread of that step waited for a processor after it was
woken or preempted; with --slow it prints the records slower than US apart, and which step was
the longest of each.

A record's way as the producer, the node and the consumer take it today: the produce call and
the flush; the put on the wire (from the flushing thread, or from the client's RPC thread when the
put was posted to it); the node's read of it and its answer (the put's reply, and the reply to the
consumer's notification request that the node held for rows); the client's RPC thread reading
that; the fetcher thread applying the notification's reply; the fetch it sends for the rows; the
node's read and answer; the RPC thread's read; the fetcher thread applying the rows; the poll's
return; and the timing thread's next send. A record whose events do not come in that order (its
rows arrived some other way) is counted apart.
"""

import argparse
import bisect
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

GROUP = "onerecordsteps"

# Probe name -> function of the benchmark's program ("%return" for its return).
PROBES = {
    "produce": "streams_producer_send",
    "flush": "streams_producer_flush",
    "polled": "streams_consumer_poll%return",
    "destroyed": "streams_consumer_record_destroy%return",
    "flushed": "streams_producer_flush%return",
    "put_replied": "_ZN4vekt2fs17RunnelFlushBuffer10PutRepliedEPvi",
    "flush_write": "_ZN4vekt2fs17RunnelFlushBuffer10FlushWriteEPP7JNIEnv_",
    "callbacks": "_ZN4vekt2fs15ProducerRecordC11DoCallbacksEPKNS0_11PutResponseEPNS0_"
                 "19ProducerRecordBatchEiiiP7JNIEnv_",
    "freed": "_ZN4vekt2fs17RunnelFlushBuffer4FreeEP7JNIEnv_",
    "applied": "_ZN4vekt2fs14MessageFetcher25UpdateFetcherWithResponseEPNS0_15FetcherWorkItemE"
               "PNS0_8IovArrayEPPNS0_10FeedBufferE",
}

SYSCALLS = ["syscalls:sys_enter_sendmsg", "syscalls:sys_exit_recvfrom",
            "syscalls:sys_exit_recvmsg"]

# With --sched: each thread's wake-ups and switches, to tell how long the thread that ends a step
# was woken but waiting for a processor.
SCHED = ["sched:sched_wakeup", "sched:sched_switch"]
WAKEUP = re.compile(r"pid=(\d+)")
SWITCH_IN = re.compile(r"next_comm=(.*?) next_pid=(\d+)")
# A thread switched out while it could still run (preempted) waits for a processor too.
SWITCH_OUT = re.compile(r"prev_pid=(\d+) prev_prio=\d+ prev_state=(R\+?) ")

STEPS = [
    ("produce", "flush", "the produce call to the flush"),
    ("flush", "put_sent", "the flush to the put on the wire"),
    ("put_sent", "put_read", "the put on the wire to the node's read"),
    ("put_read", "put_answered", "the node's put and the held notification served again"),
    ("put_answered", "answer_read", "the node's answer to the client's RPC thread's read"),
    ("answer_read", "woken", "the read to the fetcher thread applying the notification's reply"),
    ("woken", "fetch_sent", "the reply applied and the fetch for the rows on the wire"),
    ("fetch_sent", "fetch_read", "the fetch on the wire to the node's read"),
    ("fetch_read", "fetch_answered", "the node's fetch"),
    ("fetch_answered", "rows_read", "the node's answer to the client's RPC thread's read"),
    ("rows_read", "rows_applied", "the read to the fetcher thread applying the rows"),
    ("rows_applied", "polled", "the rows applied to the poll's return"),
    ("polled", "next", "the poll's return to the timing thread's next record"),
]

LINE = re.compile(r"^\s*(\S.*?)\s+(\d+)/(\d+)\s+\[\d+\]\s+([\d.]+):\s+(\S+):\s*(.*)$")


def sh(*args, **kwargs):
    return subprocess.run(args, check=True, **kwargs)


def add_probes(binary):
    for name, where in PROBES.items():
        sh("perf", "probe", "-q", "-x", binary, "-a", f"{GROUP}:{name}={where}")


def remove_probes():
    subprocess.run(["perf", "probe", "-q", "-d", f"{GROUP}:*"], check=False,
                   stderr=subprocess.DEVNULL)


def record(binary, data, sched):
    events = [f"{GROUP}:*"] + SYSCALLS + (SCHED if sched else [])
    command = ["perf", "record", "-q", "-o", data]
    for event in events:
        command += ["-e", event]
    command += ["--", binary, "--benchmark_filter=OneRecordMedian$|OneRecordMedian/",
                "--benchmark_repetitions=1"]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    times = re.findall(r"OneRecordMedian\S*\s+([\d.]+) us", out)
    return times[0] if times else "?"


def read_events(data):
    """Returns the probes' and socket calls' events, and each thread's waits for a processor
    (tid -> [(woken, on a processor)]) when the scheduler's events were recorded."""
    text = subprocess.run(["perf", "script", "-i", data, "-F", "comm,pid,tid,cpu,time,event,trace"],
                          check=True, capture_output=True, text=True).stdout
    events = []
    woken = {}
    waits = {}
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        comm, pid, tid, t, event, rest = m.groups()
        name = event.split(":")[-1]
        # Only the run's own threads are recorded, so a thread that took a processor from another
        # process's thread shows no switch to it: its first event of its own ends its wait then.
        if int(tid) in woken and not (name == "sched_wakeup" and f"pid={tid} " in rest):
            waits.setdefault(int(tid), []).append((woken.pop(int(tid)), float(t) * 1e6, comm))
        if name == "sched_wakeup":
            w = WAKEUP.search(rest)
            if w:
                woken.setdefault(int(w.group(1)), float(t) * 1e6)
            continue
        if name == "sched_switch":
            out = SWITCH_OUT.search(rest)
            if out:
                woken.setdefault(int(out.group(1)), float(t) * 1e6)
            w = SWITCH_IN.search(rest)
            if w and int(w.group(2)) in woken:
                target = int(w.group(2))
                waits.setdefault(target, []).append((woken.pop(target), float(t) * 1e6, w.group(1)))
            continue
        if name.startswith("sys_exit_recv"):
            value = rest.split()[-1] if rest else "0"
            try:
                if int(value, 16) <= 0:
                    continue
            except ValueError:
                continue
            name = "recv"
        elif name == "sys_enter_sendmsg":
            name = "send"
        elif name.endswith("__return"):
            name = name[: -len("__return")]
        events.append((float(t) * 1e6, int(pid), int(tid), comm, name))
    events.sort()
    return events, waits


def ways(events):
    """Yields each record's stamps, or None for a record that went another way."""
    produce = [e for e in events if e[4] == "produce"]
    if not produce:
        return
    bench, main = produce[0][1], produce[0][2]
    fetcher = {e[2] for e in events if e[3].startswith("vekt-fetcher")}
    rpc = {e[2] for e in events if e[1] == bench and e[4] == "recv"}
    # Only the records of the timed benchmark: a produce call alone before its flush, where the
    # set-up's batches make many in a row.
    starts = [i for i, e in enumerate(events)
              if e[4] == "produce" and e[2] == main]
    starts = [i for k, i in enumerate(starts)
              if k + 1 < len(starts) and events[starts[k + 1]][0] - events[i][0] > 40 and
              (k == 0 or events[starts[k - 1]][0] < events[i][0] - 40)]
    for k, i in enumerate(starts):
        end = starts[k + 1] if k + 1 < len(starts) else len(events)

        def first(j, test):
            for n in range(j, end):
                if test(events[n]):
                    return n
            return None

        stamps = {"produce": events[i][0], "tid:produce": main}
        j = first(i, lambda e: e[4] == "flush" and e[2] == main)
        chain = [
            ("flush", lambda e: e[4] == "flush" and e[2] == main),
            ("put_sent", lambda e: e[4] == "send" and e[1] == bench and e[2] in rpc | {main}),
            ("put_read", lambda e: e[4] == "recv" and e[1] != bench),
        ]
        ok = j is not None
        pos = i
        node = None
        for name, test in chain:
            pos = first(pos, test) if ok else None
            ok = pos is not None
            if ok:
                stamps[name] = events[pos][0]
                stamps["tid:" + name] = events[pos][2]
        if ok:
            node = events[pos][2]
            rest = [
                ("put_answered", lambda e: e[4] == "send" and e[2] == node),
                ("answer_read", lambda e: e[4] == "recv" and e[2] in rpc),
                ("woken", lambda e: e[4] == "applied" and e[2] in fetcher),
                ("fetch_sent", lambda e: e[4] == "send" and e[1] == bench and e[2] != main),
                ("fetch_read", lambda e: e[4] == "recv" and e[2] == node),
                ("fetch_answered", lambda e: e[4] == "send" and e[2] == node),
                ("rows_read", lambda e: e[4] == "recv" and e[2] in rpc),
                ("rows_applied", lambda e: e[4] == "applied" and e[2] in fetcher),
                ("polled", lambda e: e[4] == "polled"),
            ]
            for name, test in rest:
                pos = first(pos, test) if ok else None
                ok = pos is not None
                if ok:
                    stamps[name] = events[pos][0]
                    stamps["tid:" + name] = events[pos][2]
        if ok and end < len(events):
            stamps["next"] = events[end][0]
            stamps["tid:next"] = events[end][2]
            # Beside the way: the flush's return, and the poll's record destroyed.
            for name in ("put_replied", "flush_write", "callbacks", "freed", "flushed",
                         "destroyed"):
                n = first(i, lambda e, name=name: e[4] == name)
                if n is not None:
                    stamps[name] = events[n][0]
        yield stamps if ok and "next" in stamps else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bench", nargs="?", default="build/release/bin/api_streams_flow_bench")
    parser.add_argument("--keep", help="a directory to keep the recording in")
    parser.add_argument("--sched", action="store_true",
                        help="record the scheduler's wake-ups and switches too, and print how long "
                             "the thread that ends each step waited for a processor")
    parser.add_argument("--slow", type=float, default=0,
                        help="print the steps of the records that took this many microseconds or "
                             "more from the produce call to the poll's return apart from the "
                             "others, and which step was each one's longest")
    args = parser.parse_args()
    binary = os.path.abspath(args.bench)
    work = args.keep or tempfile.mkdtemp(prefix="one-record-steps.")
    os.makedirs(work, exist_ok=True)
    data = os.path.join(work, "perf.data")
    remove_probes()
    try:
        add_probes(binary)
        median = record(binary, data, args.sched)
    finally:
        remove_probes()
    events, waits = read_events(data)
    records = list(ways(events))
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    whole = [r for r in records if r is not None]
    print(f"OneRecordMedian under the probes: {median} us; {len(whole)} records went the usual "
          f"way, {len(records) - len(whole)} another")
    if not whole:
        return 1
    # "step": the median of the step's own length; "at": the median time from the produce call to
    # its end. Records differ, so the steps do not add up to the ends.
    groups = [("all", whole)]
    if args.slow:
        fast = [r for r in whole if r["polled"] - r["produce"] < args.slow]
        slow = [r for r in whole if r["polled"] - r["produce"] >= args.slow]
        groups = [(f"< {args.slow:g}", fast), (f">= {args.slow:g}", slow)]
        print("records by their time to the poll's return: " +
              ", ".join(f"{name} us: {len(rs)}" for name, rs in groups))
        groups = [(name, rs) for name, rs in groups if rs]
    heads = "".join(f" {'step ' + name:>12} {'at':>7}" + (f" {'queued':>7}" if args.sched else "")
                    for name, _ in groups)
    print(f"{'step':<72}{heads}")
    for a, b, what in STEPS:
        row = ""
        for _, rs in groups:
            gap = statistics.median(r[b] - r[a] for r in rs)
            at = statistics.median(r[b] - r["produce"] for r in rs)
            row += f" {gap:12.1f} {at:7.1f}"
            if args.sched:
                row += f" {statistics.median(queued(waits, r, a, b) for r in rs):7.1f}"
        print(f"{what:<72}{row}")
    for name, what in (("put_replied", "beside it: the put's reply on the RPC thread"),
                       ("flush_write", "beside it: a flusher taking the put's answer"),
                       ("callbacks", "beside it: the records called back"),
                       ("freed", "beside it: the flushed run freed, the flush told"),
                       ("flushed", "beside it: the flush's return"),
                       ("destroyed", "beside it: the polled record destroyed")):
        row = ""
        for _, rs in groups:
            have = [r[name] - r["produce"] for r in rs if name in r]
            row += f" {'':>12} {statistics.median(have):7.1f}" if have else f" {'':>12} {'':>7}"
            if args.sched:
                row += f" {'':>7}"
        print(f"{what:<72}{row}")
    row = ""
    for _, rs in groups:
        row += f" {'':>12} {statistics.median(r['next'] - r['produce'] for r in rs):7.1f}"
        if args.sched:
            row += f" {'':>7}"
    print(f"{'the whole way, produce call to the next record':<72}{row}")
    if args.slow and len(groups) == 2:
        # Of the slow records: which step was the longest, how often, and its median length then.
        print(f"\n{'the longest step of a record of ' + groups[1][0] + ' us':<72} {'records':>8} "
              f"{'median':>7}" + (f" {'queued':>7}" if args.sched else ""))
        longest = {}
        for r in groups[1][1]:
            a, b, what = max(STEPS[:-1], key=lambda st: r[st[1]] - r[st[0]])
            longest.setdefault(what, []).append((r[b] - r[a], queued(waits, r, a, b)))
        for what, have in sorted(longest.items(), key=lambda kv: -len(kv[1])):
            row = f"{what:<72} {len(have):8d} {statistics.median(h[0] for h in have):7.1f}"
            if args.sched:
                row += f" {statistics.median(h[1] for h in have):7.1f}"
            print(row)
    if args.sched:
        # Every thread of the run by its name: its wake-ups and how long they waited to run.
        print(f"\n{'thread (woken, then on a processor)':<40} {'wakes':>7} {'p50':>7} {'p90':>7} "
              f"{'p99':>8}")
        kinds = {}
        for spans in waits.values():
            for woke, ran, comm in spans:
                kinds.setdefault(re.sub(r"[-_]?\d+$", "", comm), []).append(ran - woke)
        for comm, gaps in sorted(kinds.items(), key=lambda kv: -len(kv[1]))[:16]:
            gaps.sort()
            def q(f):
                return gaps[min(len(gaps) - 1, int(f * len(gaps)))]
            print(f"{comm:<40} {len(gaps):7d} {q(0.5):7.1f} {q(0.9):7.1f} {q(0.99):8.1f}")
    return 0


def queued(waits, stamps, a, b):
    """How long a thread of step a..b (the one that ends the step before it, or the one that ends
    it) waited for a processor within the step, woken or preempted: the larger of the two."""
    lo, hi = stamps[a], stamps[b]
    most = 0.0
    for tid in {stamps.get("tid:" + a), stamps.get("tid:" + b)}:
        spans = waits.get(tid, ())
        n = bisect.bisect_right(spans, (hi, float("inf")))
        total = 0.0
        while n > 0:
            n -= 1
            woke, ran, _ = spans[n]
            if ran <= lo:
                break
            total += min(ran, hi) - max(woke, lo)
        most = max(most, total)
    return most


if __name__ == "__main__":
    sys.exit(main())
