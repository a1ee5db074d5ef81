#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build for SECONDS each, starting
# from its seeds; new inputs go to fuzz/corpus-<name>/ (not committed).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
status=0
for bin in build/fuzz/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  mkdir -p "fuzz/corpus-$name" "fuzz/seeds/$name"
  echo "== $name for ${secs}s" >&2
  "$bin" -max_total_time="$secs" -print_final_stats=1 -rss_limit_mb=4096 \
    "fuzz/corpus-$name" "fuzz/seeds/$name" >&2 || status=1
done
exit $status
