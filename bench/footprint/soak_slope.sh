#!/usr/bin/env bash
# The slopes of a soak log of footprint.sh ("SECONDS ALONE_KIB PRIVATE_KIB CPU_PCT" a line), over the samples of its
# last 90 minutes (all of them when it is shorter): least squares, in MiB per hour; and the CPU of its first and
# last samples. Works on a log that is still being written.
#   bench/footprint/soak_slope.sh LOG [MINUTES]
set -euo pipefail
awk -v window=$((${2:-90} * 60)) '{ t[NR] = $1; a[NR] = $2; u[NR] = $3; c[NR] = $4 }
  END {
    if (NR < 2) { print "{\"error\": \"fewer than two samples\"}"; exit 1 }
    for (i = 1; i <= NR; i++) if (t[NR] - t[i] <= window) {
      n++; sx += t[i]; sa += a[i]; su += u[i]; sxx += t[i] * t[i]; sxa += t[i] * a[i]; sxu += t[i] * u[i]
    }
    d = n * sxx - sx * sx
    pa = d ? (n * sxa - sx * sa) / d : 0; pu = d ? (n * sxu - sx * su) / d : 0
    printf "{\"soak_minutes\": %.0f, \"samples_in_window\": %d, \"private_slope_mib_per_hour\": %.2f, \"alone_slope_mib_per_hour\": %.2f, \"cpu_pct_first\": %s, \"cpu_pct_last\": %s}\n",
      t[NR] / 60, n, pu * 3600 / 1024, pa * 3600 / 1024, c[1], c[NR]
  }' "$1"
