#!/usr/bin/env bash
# The slopes of a soak log of footprint.sh ("SECONDS ALONE_KIB PRIVATE_KIB CPU_PCT UI WEB NETWORK HELPER" a line,
# the last four the private KiB of each kind of process), over the samples of its last 90 minutes (all of them when
# it is shorter): least squares, in MiB per hour; and the CPU of its first and last samples. Works on a log that is
# still being written, and on the older logs without the per-process columns.
#   bench/footprint/soak_slope.sh LOG [MINUTES]
set -euo pipefail
awk -v window=$((${2:-90} * 60)) '
  { t[NR] = $1; c[NR] = $4; for (k = 2; k <= 8; k++) v[k, NR] = $k; if (NF >= 8) kinds = 1 }
  function slope(k,    i, n, sx, sy, sxx, sxy, d) {
    for (i = 1; i <= NR; i++) if (t[NR] - t[i] <= window) {
      n++; sx += t[i]; sy += v[k, i]; sxx += t[i] * t[i]; sxy += t[i] * v[k, i]
    }
    d = n * sxx - sx * sx
    return d ? (n * sxy - sx * sy) / d * 3600 / 1024 : 0
  }
  END {
    if (NR < 2) { print "{\"error\": \"fewer than two samples\"}"; exit 1 }
    for (i = 1; i <= NR; i++) if (t[NR] - t[i] <= window) n++
    printf "{\"soak_minutes\": %.0f, \"samples_in_window\": %d, \"private_slope_mib_per_hour\": %.2f, \"alone_slope_mib_per_hour\": %.2f, ", t[NR] / 60, n, slope(3), slope(2)
    if (kinds) printf "\"private_slope_mib_per_hour_by_process\": {\"ui\": %.2f, \"web\": %.2f, \"network\": %.2f, \"helper\": %.2f}, ", slope(5), slope(6), slope(7), slope(8)
    printf "\"cpu_pct_first\": %s, \"cpu_pct_last\": %s}\n", c[1], c[NR]
  }' "$1"
