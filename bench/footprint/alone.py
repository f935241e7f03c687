#!/usr/bin/env python3
"""Memory of a group of processes as if nothing else ran on the machine ("PSS as if alone").

  alone.py PID...            one JSON object: {"PID": MiB, ..., "total": MiB}
  alone.py --detail PID...   the same share by mapping of each process (file or [heap], [anon], ...), largest first
                             (the 25 largest; ALONE_TOP=N lists N)

Plain PSS splits a shared page among every process on the machine that maps it, so the same program reads less
beside other WebKit programs than alone. Here every physical page the given processes map is counted once and split
only among the given processes that map it: the figure does not move with what else runs. Needs root (physical
frame numbers in /proc/PID/pagemap).
"""
import json
import os
import struct
import sys
from collections import defaultdict

PAGE = os.sysconf("SC_PAGE_SIZE")
PRESENT = 1 << 63
PFN_MASK = (1 << 55) - 1


def resident_ranges(pid):
    """(start, end, name) of the mappings that have resident pages, from smaps (skips vast empty reservations)."""
    ranges, current = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            first = line.split(" ", 1)[0]
            if "-" in first and not first.endswith(":"):
                lo, hi = first.split("-")
                fields = line.split(None, 5)
                name = fields[5].strip() if len(fields) > 5 else "[anon]"
                current = (int(lo, 16), int(hi, 16), name)
            elif first == "Rss:" and current and int(line.split()[1]) > 0:
                ranges.append(current)
    return ranges


def frames(pid):
    """The physical frames the process maps, each with the mapping it was first found in (a frame mapped twice
    counts once)."""
    out = {}
    with open(f"/proc/{pid}/pagemap", "rb") as pm:
        for lo, hi, name in resident_ranges(pid):
            pm.seek(lo // PAGE * 8)
            count = (hi - lo) // PAGE
            data = pm.read(count * 8)
            for entry in struct.unpack(f"{len(data) // 8}Q", data):
                if entry & PRESENT:
                    pfn = entry & PFN_MASK
                    if pfn:
                        out.setdefault(pfn, name)
    return out


def main():
    detail = sys.argv[1:2] == ["--detail"]
    pids = [int(p) for p in sys.argv[1 + detail:]]
    mapped = {}
    for pid in pids:
        try:
            mapped[pid] = frames(pid)
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            mapped[pid] = {}
    sharers = defaultdict(int)
    for s in mapped.values():
        for pfn in s:
            sharers[pfn] += 1
    if detail:
        for pid, s in mapped.items():
            by_name = defaultdict(float)
            for pfn, name in s.items():
                by_name[name] += 1.0 / sharers[pfn]
            print(f"{pid}:")
            for name, share in sorted(by_name.items(), key=lambda kv: -kv[1])[:int(os.environ.get("ALONE_TOP", "25"))]:
                print(f"  {share * PAGE / 1048576:8.2f} MiB  {name}")
        return
    result = {}
    for pid, s in mapped.items():
        share = sum(1.0 / sharers[pfn] for pfn in s)
        result[str(pid)] = round(share * PAGE / 1048576, 2)
    result["total"] = round(len(sharers) * PAGE / 1048576, 2)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
