#!/usr/bin/env python3
"""One record's way, step by step, from outside the processes.

Runs `OneRecordMedian` of api_streams_flow_bench under `perf record` with user probes on a few
functions of the benchmark's program and the socket calls of every process of its tree, then
prints, over the run's records, the median time of each step and of the record's whole way. The
library and the stand-in carry no stamps of their own: the probes cost a few microseconds each
while they are set, and nothing once they are gone.

Run as root (probes), pinned as the benchmarks are:

    taskset -c 8-14 bench/api/streams/flow/one_record_steps.py [BENCH] [--keep DIR]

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


def record(binary, data):
    events = [f"{GROUP}:*"] + SYSCALLS
    command = ["perf", "record", "-q", "-o", data]
    for event in events:
        command += ["-e", event]
    command += ["--", binary, "--benchmark_filter=OneRecordMedian$|OneRecordMedian/",
                "--benchmark_repetitions=1"]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    times = re.findall(r"OneRecordMedian\S*\s+([\d.]+) us", out)
    return times[0] if times else "?"


def read_events(data):
    text = subprocess.run(["perf", "script", "-i", data, "-F", "comm,pid,tid,cpu,time,event,trace"],
                          check=True, capture_output=True, text=True).stdout
    events = []
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        comm, pid, tid, t, event, rest = m.groups()
        name = event.split(":")[-1]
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
    return events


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

        stamps = {"produce": events[i][0]}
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
        if ok and end < len(events):
            stamps["next"] = events[end][0]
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
    args = parser.parse_args()
    binary = os.path.abspath(args.bench)
    work = args.keep or tempfile.mkdtemp(prefix="one-record-steps.")
    os.makedirs(work, exist_ok=True)
    data = os.path.join(work, "perf.data")
    remove_probes()
    try:
        add_probes(binary)
        median = record(binary, data)
    finally:
        remove_probes()
    records = list(ways(read_events(data)))
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    whole = [r for r in records if r is not None]
    print(f"OneRecordMedian under the probes: {median} us; {len(whole)} records went the usual "
          f"way, {len(records) - len(whole)} another")
    if not whole:
        return 1
    # "step": the median of the step's own length; "at": the median time from the produce call to
    # its end. Records differ, so the steps do not add up to the ends.
    print(f"{'step':<72} {'step':>7} {'at':>7}")
    for a, b, what in STEPS:
        gap = statistics.median(r[b] - r[a] for r in whole)
        at = statistics.median(r[b] - r["produce"] for r in whole)
        print(f"{what:<72} {gap:7.1f} {at:7.1f}")
    for name, what in (("put_replied", "beside it: the put's reply on the RPC thread"),
                       ("flush_write", "beside it: a flusher taking the put's answer"),
                       ("callbacks", "beside it: the records called back"),
                       ("freed", "beside it: the flushed run freed, the flush told"),
                       ("flushed", "beside it: the flush's return"),
                       ("destroyed", "beside it: the polled record destroyed")):
        have = [r[name] - r["produce"] for r in whole if name in r]
        if have:
            print(f"{what:<72} {'':>7} {statistics.median(have):7.1f}")
    total = statistics.median(r["next"] - r["produce"] for r in whole)
    print(f"{'the whole way, produce call to the next record':<72} {'':>7} {total:7.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
