#!/usr/bin/env python3
"""Prints the lines `pelmark read` prints for an ntfy poll stream.

Usage: read.py URL

One line per "message" event, oldest first, with the local time as TZ
says. Blank lines, lines that are not JSON and JSON that is not an object
are skipped.
"""

import json
import re
import sys
import time
import urllib.request


# Every line break a reader may see, CR LF as one, becomes the marker.
BREAKS = re.compile("\r\n|[\n\r\v\f\x1c-\x1e\x85\u2028\u2029]")


def one_line(text):
    return BREAKS.sub(" \u23ce ", text)


def format_line(event):
    when = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(event["time"]))
    parts = [when]
    priority = event.get("priority") or 0
    if priority >= 4:
        parts.append(" [high]")
    elif priority in (1, 2):
        parts.append(" [low]")
    title = event.get("title")
    if title:
        parts.append(f" ({one_line(title)})")
    parts.append(" ")
    parts.append(one_line(event.get("message") or ""))
    tags = event.get("tags")
    if tags:
        parts.append("  #" + " #".join(one_line(tag) for tag in tags))
    parts.append("\n")
    return "".join(parts)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: read.py URL\n")
        return 2
    out = sys.stdout.buffer
    with urllib.request.urlopen(argv[1]) as response:
        for raw in response:
            raw = raw.strip()
            if not raw:
                continue
            try:
                event = json.loads(raw)
            except ValueError:
                continue
            if not isinstance(event, dict) or event.get("event") != "message":
                continue
            out.write(format_line(event).encode("utf-8"))
    out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
