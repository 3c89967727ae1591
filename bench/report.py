#!/usr/bin/env python3
"""Prints the benchmark table and writes it, in Markdown, to a file.

Usage: report.py ROWS RESULTS_MD [NOTES]

ROWS is tab-separated, one command a line: scenario, command name, the
hyperfine JSON export holding it, the name of the scenario's baseline,
peak RSS in KB, stream size in bytes and bytes received ("-" where there
are none). NOTES, if given, is Markdown appended to the results file as
it is.
"""

import json
import sys

HEADER = ["scenario", "command", "median", "vs baseline", "min", "user",
          "system", "peak RSS", "stream", "received"]


# Hyperfine's results by command name, for each export read so far.
_exports = {}


def results(path):
    if path not in _exports:
        with open(path, encoding="utf-8") as f:
            _exports[path] = {r["command"]: r for r in json.load(f)["results"]}
    return _exports[path]


def seconds(value):
    if value >= 1:
        return f"{value:.2f} s"
    if value >= 0.01:
        return f"{value * 1e3:.1f} ms"
    return f"{value * 1e3:.2f} ms"


def size(text):
    if text == "-":
        return "-"
    n = int(text)
    return f"{n / 1e6:.1f} MB" if n >= 1e6 else f"{n / 1e3:.1f} kB"


def rss(text):
    return f"{int(text) / 1024:.1f} MB" if text.isdigit() else text


def rows(path):
    table = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            scenario, name, export, baseline, peak, stream, received = (
                line.rstrip("\n").split("\t"))
            r = results(export)
            median = r[name]["median"]
            ratio = median / r[baseline]["median"]
            table.append([scenario, name, seconds(median),
                          "baseline" if name == baseline else f"{ratio:.2f}x",
                          seconds(r[name]["min"]), seconds(r[name]["user"]),
                          seconds(r[name]["system"]), rss(peak), size(stream),
                          size(received)])
    return table


def main(argv):
    if len(argv) not in (3, 4):
        sys.stderr.write("usage: report.py ROWS RESULTS_MD [NOTES]\n")
        return 2
    table = rows(argv[1])
    widths = [max(len(r[i]) for r in table + [HEADER])
              for i in range(len(HEADER))]
    for r in [HEADER] + table:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    with open(argv[2], "w", encoding="utf-8") as md:
        md.write("# pelmark benchmarks\n\n")
        md.write("| " + " | ".join(HEADER) + " |\n")
        md.write("|" + "---|" * len(HEADER) + "\n")
        for r in table:
            md.write("| " + " | ".join(c.replace("|", "\\|") for c in r)
                     + " |\n")
        if len(argv) == 4:
            with open(argv[3], encoding="utf-8") as notes:
                md.write("\n" + notes.read())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
