#!/usr/bin/env python3
"""Measures the monitor of many streams against a simulated caster on this machine.

The caster simulator serves N mount points at 1 Hz (MSM7 of four systems, ~25 satellites, 1005 and
1033 every 10 s) on its own cores; the monitor watches all of them through the caster's source
table, pinned to two cores. Measured: the time until every stream is connected, the monitor's CPU
(cores) and resident memory in steady state, and, once every mount point stalls at once, how late
after its silence time each stream is reported silent.

Usage: monitor-bench.py RTCMSCOPE CASTER_SIM N [STEADY_SECONDS]
"""
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import socket
import tempfile
import time
import urllib.request

SILENCE_S = 10


def established_to(port):
    """Client connections to 127.0.0.1:port that are established (the monitor's side)."""
    n = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    if parts[3] == "01" and int(parts[2].split(":")[1], 16) == port:
                        n += 1
        except FileNotFoundError:
            pass
    return n


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    rtcmscope, caster_sim, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    steady = int(sys.argv[4]) if len(sys.argv) > 4 else 30
    cores = os.sched_getaffinity(0)
    monitor_cores = ",".join(str(c) for c in sorted(cores)[:2])
    sim_cores = ",".join(str(c) for c in sorted(cores)[2:]) or monitor_cores
    tmp = tempfile.mkdtemp(prefix="monitor-bench-")
    sim = subprocess.Popen(["taskset", "-c", sim_cores, caster_sim, "--mounts", str(n), "--port", "0",
                            "--threads", "2"], stdout=subprocess.PIPE, text=True)
    port = None
    for line in sim.stdout:
        m = re.match(r"port (\d+)", line)
        if m:
            port = int(m.group(1))
            break
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        http_port = probe.getsockname()[1]
    config = os.path.join(tmp, "net.toml")
    with open(config, "w") as f:
        f.write(f'format = "json"\nstats = "0s"\nloop_threads = 2\nconnect_rate = 100\nhttp = "127.0.0.1:{http_port}"\n'
                f'[defaults]\nsilence = "{SILENCE_S}s"\n'
                f'[[caster]]\nurl = "ntrip2clt://127.0.0.1:{port}"\nmax_streams = {n}\n')
    out = open(os.path.join(tmp, "events.jsonl"), "w")
    err = open(os.path.join(tmp, "log.txt"), "w")
    start = time.monotonic()
    mon = subprocess.Popen(["taskset", "-c", monitor_cores, rtcmscope, "-config", config, "-loglevel", "warn"],
                           stdout=out, stderr=err)
    try:
        connected_s = None
        while time.monotonic() - start < 300:
            if established_to(port) >= n:
                connected_s = time.monotonic() - start
                break
            time.sleep(0.2)
        print(f"streams: {n}; all connected after {connected_s:.1f} s" if connected_s else
              f"streams: {n}; only {established_to(port)} connected after 300 s")
        time.sleep(10)
        c0, t0 = cpu_seconds(mon.pid), time.monotonic()
        time.sleep(steady)
        c1, t1 = cpu_seconds(mon.pid), time.monotonic()
        rss = status_kb(mon.pid, "VmRSS")
        hwm = status_kb(mon.pid, "VmHWM")
        threads = status_kb(mon.pid, "Threads")
        print(f"steady state over {t1 - t0:.0f} s: CPU {(c1 - c0) / (t1 - t0):.3f} cores; RSS {rss / 1024:.1f} MiB "
              f"({rss / n:.0f} KiB per stream), peak {hwm / 1024:.1f} MiB; threads {threads}")
        # Scrapes of the metrics, as Prometheus makes them.
        times, size = [], 0
        for _ in range(3):
            t = time.monotonic()
            with urllib.request.urlopen(f"http://127.0.0.1:{http_port}/metrics", timeout=30) as r:
                body = r.read()
            times.append(time.monotonic() - t)
            size = len(body)
        series = sum(1 for line in body.split(b"\n") if line and not line.startswith(b"#"))
        print(f"scrape of /metrics: median {statistics.median(times) * 1000:.0f} ms, {size / 1e6:.1f} MB, "
              f"{series} series")
        # Every mount point stalls at once: each stream must be told silent soon after its silence time.
        sim.send_signal(signal.SIGUSR1)
        time.sleep(SILENCE_S + 8)
        late = []
        with open(out.name) as f:
            for line in f:
                try:
                    j = json.loads(line)
                except ValueError:
                    continue
                if j.get("type") == "event" and j.get("event") == "silent":
                    late.append(j["seconds"] - SILENCE_S)
        if late:
            late.sort()
            p99 = late[min(len(late) - 1, int(0.99 * len(late)))]
            print(f"stall: {len(late)} of {n} streams told silent; lateness after the silence time "
                  f"median {statistics.median(late):.2f} s, p99 {p99:.2f} s, max {late[-1]:.2f} s")
        else:
            print("stall: no stream told silent")
        s0 = time.monotonic()
        mon.send_signal(signal.SIGTERM)
        mon.wait(60)
        print(f"stop: {time.monotonic() - s0:.1f} s, exit status {mon.returncode}")
    finally:
        if mon.poll() is None:
            mon.kill()
        sim.send_signal(signal.SIGTERM)
        sim.wait(30)
    return 0


if __name__ == "__main__":
    sys.exit(main())
