#!/usr/bin/env python3
"""Times `pelmark read --follow` beside `curl -sN` on the same subscription.

Usage: bench/follow.py BUILD_DIR [--messages 1000] [--flood 10000,1000000]

Against the test server (BUILD_DIR/tests/pelmark-testserver):
  latency: from `pelmark send` returning to the line on a following pelmark's
           standard output, and on curl's, for each of --messages messages;
  flood:   a subscription receiving N generated messages as fast as the server
           sends them (POST /<topic>/flood?n=N): time from the request to the
           last line, and the follower's peak RSS (GNU time).
"""
import json, os, re, statistics, subprocess, sys, tempfile, threading, time
import urllib.request


def start_server(build):
    server = subprocess.Popen([os.path.join(build, "tests/pelmark-testserver")],
                              stdout=subprocess.PIPE, text=True)
    url = re.match(r"listening on (\S+)", server.stdout.readline()).group(1)
    return server, url


class Lines(threading.Thread):
    """Reads a process's standard output, stamping each line as it comes."""

    def __init__(self, stream, keep=lambda line: True):
        super().__init__(daemon=True)
        self.stream, self.keep, self.stamps, self.count = stream, keep, [], 0
        self.cond = threading.Condition()

    def run(self):
        pending = b""
        while True:
            data = os.read(self.stream.fileno(), 1 << 20)
            if not data:
                break
            now = time.monotonic()
            pending += data
            *lines, pending = pending.split(b"\n")
            with self.cond:
                for line in lines:
                    if self.keep(line):
                        self.count += 1
                        if len(self.stamps) < 100000:
                            self.stamps.append(now)
                self.cond.notify_all()

    def wait(self, n, limit=60):
        with self.cond:
            return self.cond.wait_for(lambda: self.count >= n, timeout=limit)


def is_message(line):
    return b'"event":"message"' in line


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def latency(build, url, env, count):
    pelmark = os.path.join(build, "pelmark")
    follower = subprocess.Popen([pelmark, "read", "--follow", "--topic", "lat",
                                 "--since", "none"], stdout=subprocess.PIPE, env=env)
    curl = subprocess.Popen(["curl", "-sN", url + "/lat/json"], stdout=subprocess.PIPE)
    ours, theirs = Lines(follower.stdout), Lines(curl.stdout, is_message)
    ours.start(), theirs.start()
    time.sleep(1)
    delays = {"pelmark": [], "curl": []}
    for i in range(count):
        subprocess.run([pelmark, "send", "--topic", "lat", "--msg", f"m{i}"],
                       env=env, stdout=subprocess.DEVNULL, check=True)
        returned = time.monotonic()
        for name, reader in (("pelmark", ours), ("curl", theirs)):
            if not reader.wait(i + 1):
                sys.exit(f"{name} did not print message {i}")
            delays[name].append((reader.stamps[i] - returned) * 1000)
    follower.terminate(), curl.terminate()
    follower.wait(), curl.wait()
    for name, values in delays.items():
        print(f"latency {name:8} median {statistics.median(values):7.3f} ms"
              f"  p99 {percentile(values, 99):7.3f} ms  max {max(values):7.3f} ms"
              f"  (n={len(values)})")


def flood(build, url, env, n, who, topic):
    rss = tempfile.NamedTemporaryFile(delete=False)
    rss.close()
    if who == "pelmark":
        command = [os.path.join(build, "pelmark"), "read", "--follow", "--topic",
                   topic, "--since", "none", "--count", str(n)]
        keep, want = (lambda line: True), n
    else:
        command = ["curl", "-sN", url + "/" + topic + "/json"]
        keep, want = is_message, n
    proc = subprocess.Popen(["/usr/bin/time", "-o", rss.name, "-f", "%M"] + command,
                            stdout=subprocess.PIPE, env=env)
    reader = Lines(proc.stdout, keep)
    reader.start()
    time.sleep(1)
    start = time.monotonic()
    urllib.request.urlopen(urllib.request.Request(
        f"{url}/{topic}/flood?n={n}", method="POST")).read()
    if not reader.wait(want, 600):
        sys.exit(f"{who} got {reader.count} of {n}")
    elapsed = reader.stamps[-1] if len(reader.stamps) < 100000 else time.monotonic()
    elapsed = time.monotonic() - start
    if who == "curl":
        proc.terminate()
    proc.wait()
    with open(rss.name) as f:
        peak = [l for l in f.read().split() if l.isdigit()]
    os.unlink(rss.name)
    return elapsed, int(peak[-1]) if peak else 0


def main():
    build = sys.argv[1]
    args = sys.argv[2:]
    count = int(args[args.index("--messages") + 1]) if "--messages" in args else 1000
    sizes = [int(x) for x in (args[args.index("--flood") + 1] if "--flood" in args
                              else "10000,1000000").split(",")]
    with open("/proc/loadavg") as f:
        print("load average before:", " ".join(f.read().split()[:3]))
    server, url = start_server(build)
    try:
        with tempfile.TemporaryDirectory() as tmp:
            config = os.path.join(tmp, "config.json")
            with open(config, "w") as f:
                json.dump({"server": url, "default_topic": "lat"}, f)
            env = dict(os.environ, PELMARK_CONFIG=config, TZ="UTC")
            if count > 0:
                latency(build, url, env, count)
            for n in sizes:
                for who in ("pelmark", "curl"):
                    runs = [flood(build, url, env, n, who, f"f{who}{n}x{r}")
                            for r in range(3)]
                    times = sorted(t for t, _ in runs)
                    print(f"flood {n:>8} {who:8} median {times[1]:8.3f} s"
                          f"  min {times[0]:8.3f} s  peak RSS {max(r for _, r in runs) / 1024:6.1f} MB")
    finally:
        server.terminate()
        server.wait()
    with open("/proc/loadavg") as f:
        print("load average after:", " ".join(f.read().split()[:3]))


if __name__ == "__main__":
    main()
