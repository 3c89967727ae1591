#!/usr/bin/env python3
"""Writes a reproducible ntfy poll stream for the benchmarks.

Usage: gen.py COUNT SEED OUTPUT

COUNT message lines, in the shape and encoding an ntfy server answers a
poll with, plus an "open" line first and a "keepalive" line every 25,000
messages. The same COUNT and SEED always give the same bytes. The mix is
tuned so that 100,000 messages come to about 23 MB.
"""

import json
import os
import random
import string
import sys

START_TIME = 1735689600  # 2025-01-01 00:00:00 UTC
EXPIRY = 43200  # the server's default cache duration, 12 hours
KEEPALIVE_EVERY = 25_000
ID_ALPHABET = string.ascii_letters + string.digits

HOSTS = ["corvane", "stovend", "arlow-db-1", "arlow-db-2", "mirefield",
         "quell-web-3", "tarnby", "osk-build-07", "fenwick", "ulmar-gw"]
REPOS = ["pelmark", "ledger-api", "infra", "webshop", "photon", "tally"]
ENVS = ["prod", "staging", "dev", "eu-west", "us-east"]
MOUNTS = ["/", "/var", "/srv/data", "/home", "/var/lib/postgresql"]
JOBS = ["nightly-backup", "logrotate", "certbot-renew", "db-vacuum",
        "sync-mirrors", "reindex"]
USERS = ["ana", "bram", "chidi", "dörte", "eun-ji", "root", "deploy"]
LEVELS = ["INFO ", "INFO ", "INFO ", "DEBUG", "WARN ", "ERROR"]
TITLES = ["Build failed", "Build passed", "Backup", "Disk space", "Deploy",
          "Certificate", "Cron", "Security", "Sécurité", "🚨 Alert",
          "Nightly report", "Queue", "Température", "Login"]
TAGS = ["warning", "ci", "white_check_mark", "rotating_light", "skull",
        "tada", "backup", "prod", "staging", "arm64", "loudspeaker", "+1",
        "heavy_check_mark", "fire", "partying_face", "🔥", "db"]
PRIORITIES = [1, 2, 2, 3, 3, 4, 4, 4, 5]


def short_text(r):
    host = r.choice(HOSTS)
    repo = r.choice(REPOS)
    kind = r.randrange(16)
    if kind == 0:
        return (f"Backup of {r.choice(MOUNTS)} on {host} finished in "
                f"{r.randrange(1, 60)}m{r.randrange(60):02d}s "
                f"({r.randrange(1, 900)} GB)")
    if kind == 1:
        return (f"{host}: disk usage {r.randrange(80, 100)}% on "
                f"{r.choice(MOUNTS)}, {r.randrange(1, 50)} GB left")
    if kind == 2:
        return f"{host} {r.choice(['arm64', 'amd64', 'riscv64'])}: FAIL"
    if kind == 3:
        return (f"Build #{r.randrange(1000, 99999)} of {repo} passed in "
                f"{r.randrange(20, 900)}s ({r.randrange(100, 4000)} tests)")
    if kind == 4:
        return (f"Deployed {repo} v{r.randrange(4)}.{r.randrange(30)}."
                f"{r.randrange(20)} to {r.choice(ENVS)}")
    if kind == 5:
        return (f"Certificate for {repo}.example.org expires in "
                f"{r.randrange(1, 30)} days")
    if kind == 6:
        return (f"CPU load {r.randrange(100, 1600) / 100:.2f} on {host} "
                f"(threshold 4.00)")
    if kind == 7:
        return (f"Cron job {r.choice(JOBS)} on {host} exited with status "
                f"{r.choice([0, 1, 2, 124, 137])}")
    if kind == 8:
        return (f"Login for user {r.choice(USERS)} on {host} from "
                f"198.51.100.{r.randrange(1, 255)}")
    if kind == 9:
        return (f"Queue {r.choice(JOBS)} has {r.randrange(1000)} pending "
                f"& {r.randrange(50)} failed jobs")
    if kind == 10:
        return (f"Latency p99 < {r.randrange(50, 400)} ms for {repo} on "
                f"{r.choice(ENVS)}")
    if kind == 11:
        return (f'Path "C:\\Users\\ci\\{repo}" not found on runner '
                f"{host}")
    if kind == 12:
        return f"{repo}\t{r.choice(ENVS)}\tOK\t{r.randrange(9999)} req/s"
    if kind == 13:
        return f"Ping {host}: {r.randrange(1, 200)} ms"
    if kind == 14:
        return (f"Memory on {host}: {r.randrange(40, 99)}% used, swap "
                f"{r.randrange(0, 30)}%, {r.randrange(100, 900)} processes; "
                f"largest is {r.choice(REPOS)} with {r.randrange(1, 16)} GB "
                f"resident")
    return (f"Scheduled maintenance of {host} starts in "
            f"{r.randrange(5, 120)} minutes; expect short interruptions of "
            f"{repo} in {r.choice(ENVS)}")


def foreign_text(r):
    host = r.choice(HOSTS)
    n = r.randrange(1, 9999)
    return r.choice([
        f"Température du serveur {host}: {r.randrange(40, 95)} °C",
        f"Сервер {host} перезапущен после обновления ядра",
        f"ビルド {n} が成功しました ✅",
        f"🚀 {r.choice(REPOS)} v1.{n % 40}.0 deployed to {r.choice(ENVS)}",
        f"🔥 {host} is on fire: load {n / 100:.2f}",
        "✅ all checks passed",
        f"⚠️ disk almost full on {host} ({r.randrange(90, 100)}%)",
        f"Grüße aus München — {n} Aufgaben erledigt",
        f"备份完成：{n} 个文件，用时 {r.randrange(1, 60)} 分钟",
        f"Ελέγχος υγείας {host}: εντάξει 👍",
    ])


def multiline_text(r):
    host = r.choice(HOSTS)
    lines = [f"Build #{r.randrange(1000, 99999)} of {r.choice(REPOS)} failed",
             f"host: {host}",
             f"step: {r.choice(['compile', 'test', 'lint', 'package'])}"]
    for _ in range(r.randrange(0, 4)):
        lines.append(f"  error: expected {r.randrange(100)} but got "
                     f"{r.randrange(100)} in case_{r.randrange(500)}")
    lines.append("see the log for details")
    return "\n".join(lines)


def log_dump(r, t):
    host = r.choice(HOSTS)
    out = []
    for i in range(r.randrange(12, 40)):
        s = t - 600 + i * 7
        out.append(
            f"2025-01-{1 + (s - START_TIME) // 86400 % 28:02d}T"
            f"{s // 3600 % 24:02d}:{s // 60 % 60:02d}:{s % 60:02d}."
            f"{r.randrange(1000):03d}Z {r.choice(LEVELS)} "
            f"[worker-{r.randrange(8)}] {host} processed "
            f"{r.randrange(1, 500)} jobs in {r.randrange(1, 900)}ms "
            f"queue={r.choice(JOBS)}")
    return "\n".join(out)


def message_id(r):
    return "".join(r.choices(ID_ALPHABET, k=12))


def encode(event):
    # As the server's encoder writes it: compact, UTF-8 as is, and <, >, &
    # escaped (they only occur inside strings).
    text = json.dumps(event, ensure_ascii=False, separators=(",", ":"))
    text = (text.replace("<", "\\u003c").replace(">", "\\u003e")
            .replace("&", "\\u0026"))
    return text.encode("utf-8") + b"\n"


def control(r, t, kind):
    return {"id": message_id(r), "time": t, "event": kind, "topic": "bench"}


def message(r, t):
    event = {"id": message_id(r), "time": t, "expires": t + EXPIRY,
             "event": "message", "topic": "bench"}
    if r.random() < 0.25:
        event["title"] = r.choice(TITLES)
    roll = r.random()
    if roll < 0.013:
        event["message"] = log_dump(r, t)
    elif roll < 0.15:
        event["message"] = multiline_text(r)
    elif roll < 0.27:
        event["message"] = foreign_text(r)
    else:
        event["message"] = short_text(r)
    if r.random() < 0.45:
        event["priority"] = r.choice(PRIORITIES)
    if r.random() < 0.35:
        event["tags"] = r.sample(TAGS, r.randrange(1, 4))
    if r.random() < 0.05:
        event["click"] = (f"https://ci.example.org/job/{r.choice(REPOS)}/"
                          f"{r.randrange(1000, 99999)}")
    return event


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: gen.py COUNT SEED OUTPUT\n")
        return 2
    count, seed, path = int(argv[1]), int(argv[2]), argv[3]
    r = random.Random(seed)
    t = START_TIME
    partial = path + ".partial"
    with open(partial, "wb", buffering=1 << 20) as out:
        out.write(encode(control(r, t, "open")))
        for i in range(count):
            t += r.randrange(1, 6)
            if i and i % KEEPALIVE_EVERY == 0:
                out.write(encode(control(r, t, "keepalive")))
            out.write(encode(message(r, t)))
    # Renamed only when complete, so an interrupted run leaves no data file.
    os.replace(partial, path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
