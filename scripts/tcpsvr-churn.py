#!/usr/bin/env python3
"""Churn load on the analyzer's TCP server output; run by `scripts/load-test tcpsvr-churn`.

    rtcmscope -rtcmsrc tcp://127.0.0.1:FEED -quiet 1 -loglevel debug -out tcpsvr://127.0.0.1:OUT

This script is the feed (a capture repeated, paced), one reader of OUT that checks every byte it
receives against what the feed sent, and churning clients of OUT that connect, read a little (or
nothing, or reset the connection) and leave, thousands a second. Once the churn has run, the
program's descriptors and resident memory must be back to what they were before it (within a
small margin) and the reader must have received the whole stream unchanged.

Usage: tcpsvr-churn.py BINARY CAPTURE SECONDS
Exit status 0 when every check holds, 1 otherwise.
"""

import multiprocessing
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

FEED_RATE = 400_000  # bytes a second through the relay
FEED_CHUNK = 4096
CHURN_PROCESSES = 4
CHURN_THREADS = 16
WARM_UP_S = 5
RSS_MARGIN_KB = 1024
FD_MARGIN = 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def socket_count(pid):
    n = 0
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            n += os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:")
        except OSError:
            pass
    return n


def status_value(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def server_lines(path, port):
    """Lines of the log about the server on `port` (its own and its clients' comings and goings)."""
    marks = (f"127.0.0.1:{port}".encode(), "进入, 当前在线".encode(), "断开, 当前在线".encode())
    with open(path, "rb") as f:
        return sum(1 for line in f if any(m in line for m in marks))


def wait_until(pred, timeout_s, pause_s=0.05):
    deadline = time.monotonic() + timeout_s
    while not pred():
        if time.monotonic() >= deadline:
            return pred()
        time.sleep(pause_s)
    return True


class Feed:
    """Sends the capture over and over at FEED_RATE to the program's tcp:// source."""

    def __init__(self, capture):
        self.capture = capture
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.sent = 0
        self.stop = threading.Event()
        self.conn = None
        self.thread = None

    def accept(self, timeout_s):
        self.listener.settimeout(timeout_s)
        self.conn, _ = self.listener.accept()

    def start(self):
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        t0 = time.monotonic()
        size = len(self.capture)
        while not self.stop.is_set():
            due = t0 + self.sent / FEED_RATE
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)
            off = self.sent % size
            chunk = self.capture[off : off + FEED_CHUNK]
            self.conn.sendall(chunk)
            self.sent += len(chunk)

    def finish(self):
        self.stop.set()
        self.thread.join()


class Reader:
    """One client of the output that reads everything and compares it with the feed."""

    def __init__(self, port, capture):
        self.capture = capture
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.got = 0
        self.mismatches = 0
        self.closed = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        size = len(self.capture)
        doubled = self.capture * 2
        while True:
            data = self.sock.recv(65536)
            if not data:
                self.closed = True
                return
            pos = 0
            while pos < len(data):
                off = (self.got + pos) % size
                n = min(len(data) - pos, size - off)
                if data[pos : pos + n] != doubled[off : off + n]:
                    self.mismatches += 1
                pos += n
            self.got += len(data)


def churner(port, stop, counter, failures):
    """Clients that connect, read a little or nothing, and leave; counted in `counter`."""

    def one_thread(k):
        made = 0
        failed = 0
        i = k
        while not stop.is_set():
            i += 1
            try:
                s = socket.socket()
                s.settimeout(0.2)
                s.connect(("127.0.0.1", port))
                kind = i % 4
                if kind in (0, 1):
                    s.recv(512)  # a little of the stream
                if kind == 2:  # leaves with a reset
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
                made += 1
            except OSError:
                failed += 1
                try:
                    s.close()
                except OSError:
                    pass
            if made % 64 == 0:
                with counter.get_lock():
                    counter.value += 64
        with counter.get_lock():
            counter.value += made % 64
        with failures.get_lock():
            failures.value += failed

    threads = [threading.Thread(target=one_thread, args=(k,)) for k in range(CHURN_THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def churn(port, seconds):
    """Runs the churning clients for `seconds`; returns (connections made, failed attempts)."""
    stop = multiprocessing.Event()
    counter = multiprocessing.Value("q", 0)
    failures = multiprocessing.Value("q", 0)
    procs = [
        multiprocessing.Process(target=churner, args=(port, stop, counter, failures)) for _ in range(CHURN_PROCESSES)
    ]
    for p in procs:
        p.start()
    time.sleep(seconds)
    stop.set()
    for p in procs:
        p.join()
    return counter.value, failures.value


def settle(pid, sockets, baseline_rss, timeout_s):
    """Waits until the program holds only `sockets` sockets and its RSS is back near the baseline."""
    wait_until(lambda: socket_count(pid) <= sockets, timeout_s)
    wait_until(lambda: status_value(pid, "VmRSS") <= baseline_rss + RSS_MARGIN_KB, timeout_s, 0.5)


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    binary, capture_path, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(capture_path, "rb") as f:
        capture = f.read()
    feed = Feed(capture)
    out_port = free_port()
    log = tempfile.NamedTemporaryFile(prefix="tcpsvr-churn-", suffix=".log", delete=False)
    program = subprocess.Popen(
        [
            binary,
            "-rtcmsrc",
            f"tcp://127.0.0.1:{feed.port}",
            "-quiet",
            "1",
            "-loglevel",
            "debug",
            "-out",
            f"tcpsvr://127.0.0.1:{out_port}",
        ],
        stdout=log,
        stderr=subprocess.STDOUT,
        stdin=subprocess.DEVNULL,
    )
    pid = program.pid
    ok = True
    try:
        feed.accept(10)
        if not wait_until(lambda: socket_count(pid) >= 2, 10):  # the feed link and the listener
            raise RuntimeError("the program does not listen")
        reader = Reader(out_port, capture)
        if not wait_until(lambda: socket_count(pid) >= 3, 10):
            raise RuntimeError("the reader was not accepted")
        feed.start()

        # Warm-up: threads, stacks and allocator caches reach their working size, then go quiet.
        warm, _ = churn(out_port, WARM_UP_S)
        settle(pid, 3, 1 << 40, 30)
        time.sleep(3)
        fds0, rss0, threads0 = fd_count(pid), status_value(pid, "VmRSS"), status_value(pid, "Threads")
        lines0 = server_lines(log.name, out_port)
        print(f"warm-up: {warm} connections in {WARM_UP_S} s; then {fds0} descriptors, RSS {rss0} kB, {threads0} threads")

        t0 = time.monotonic()
        made, failed = churn(out_port, seconds)
        elapsed = time.monotonic() - t0
        print(f"churn: {made} connections in {elapsed:.1f} s ({made / elapsed:.0f}/s), {failed} failed attempts")

        settle(pid, 3, rss0, 60)
        fds1, rss1, threads1 = fd_count(pid), status_value(pid, "VmRSS"), status_value(pid, "Threads")
        lines1 = server_lines(log.name, out_port)
        print(f"after:  {fds1} descriptors, RSS {rss1} kB ({rss1 - rss0:+d} kB), {threads1} threads")
        print(f"log: {lines1 - lines0} lines about the server and its clients during the churn (Debug included)")

        feed.finish()
        if not wait_until(lambda: reader.got >= feed.sent or reader.closed, 30):
            pass
        print(f"reader: {reader.got} of {feed.sent} bytes, {reader.mismatches} mismatches, closed: {reader.closed}")

        if fds1 > fds0 + FD_MARGIN:
            print(f"FAIL: descriptors {fds0} -> {fds1}")
            ok = False
        if rss1 > rss0 + RSS_MARGIN_KB:
            print(f"FAIL: RSS {rss0} kB -> {rss1} kB")
            ok = False
        if reader.got != feed.sent or reader.mismatches or reader.closed:
            print("FAIL: the reader did not receive the stream whole")
            ok = False
        if made < seconds * 1000:
            print(f"FAIL: fewer than 1000 connections a second ({made / elapsed:.0f}/s)")
            ok = False
    except (OSError, RuntimeError) as e:
        print(f"FAIL: {e}")
        ok = False
    finally:
        program.send_signal(signal.SIGTERM)
        try:
            status = program.wait(30)
        except subprocess.TimeoutExpired:
            program.kill()
            status = program.wait()
        if status != 0:
            print(f"FAIL: the program ended with status {status} (log {log.name})")
            ok = False
    print(f"log of the program: {log.name}")
    print("tcpsvr-churn: " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
