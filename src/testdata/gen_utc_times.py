#!/usr/bin/env python3
"""Writes utc_times.tsv: instants with their UTC renderings as GNU date prints them.

Each line: seconds, RFC 3339 form, compact form, separated by tabs. The instants are a fixed
pseudo-random sample (years 1970 to 9999 and a few five-digit years) plus the days around
every 29 February from 1972 to 2400 and the century years that are not leap years.
Run from anywhere: python3 src/testdata/gen_utc_times.py
"""
import calendar
import os
import random
import subprocess

rng = random.Random(20240229)
instants = [0, 1, 59, 60, 3599, 3600, 86399, 86400, 951782400, 1700000000,
            2147483647, 2147483648, 4294967295, 253402300799, 253402300800]
instants += [rng.randrange(0, 253402300800) for _ in range(1500)]
instants += [rng.randrange(253402300800, 10**12) for _ in range(100)]
for year in list(range(1972, 2401, 4)) + [2100, 2200, 2300, 2400, 3000, 4000, 9996]:
    for month, day in ((2, 28), (2, 29), (3, 1)):
        if month == 2 and day == 29 and not calendar.isleap(year):
            continue
        midnight = calendar.timegm((year, month, day, 0, 0, 0))
        instants += [midnight - 1, midnight, midnight + rng.randrange(86400)]
instants = sorted(set(instants))

out = subprocess.run(
    ["date", "-u", "-f", "-", "+%s\t%Y-%m-%dT%H:%M:%SZ\t%Y%m%dT%H%M%SZ"],
    input="".join(f"@{n}\n" for n in instants), capture_output=True, text=True, check=True,
    env={**os.environ, "LC_ALL": "C", "TZ": "UTC"}).stdout
lines = out.splitlines()
assert len(lines) == len(instants)
for n, line in zip(instants, lines):
    assert line.split("\t")[0] == str(n), line

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "utc_times.tsv"), "w", encoding="ascii", newline="\n") as f:
    f.write(out)
