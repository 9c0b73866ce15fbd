#!/usr/bin/env bash
# Runs every fuzz target built in BUILD (default build-fuzz) for FUZZ_SECONDS
# each (default 60), starting from its committed seeds in fuzz/corpus/<name>
# (which also replays every input that once crashed) and its dictionary in
# fuzz/dict. Any crash, leak, sanitizer report or time-out fails the run;
# the input that caused it is left in BUILD/fuzz-artifacts.
# FUZZ_TARGETS="fuzz_time fuzz_link" runs only those.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-$(cd "$build/fuzz" && ls fuzz_* | grep -v '\.' || true)}
[ -n "$targets" ] || { echo "no fuzz targets in $build/fuzz" >&2; exit 1; }

mkdir -p "$build/fuzz-artifacts"
failed=0
for name in $targets; do
  work="$build/fuzz-corpus/$name"
  mkdir -p "$work" "fuzz/corpus/$name"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -print_final_stats=1
        -artifact_prefix="$build/fuzz-artifacts/$name-")
  [ -f "fuzz/dict/$name.dict" ] && args+=(-dict="fuzz/dict/$name.dict")
  [ -f "fuzz/$name.max_len" ] && args+=(-max_len="$(cat "fuzz/$name.max_len")")
  log="$build/fuzz-artifacts/$name.log"
  if "$build/fuzz/$name" "${args[@]}" "$work" "fuzz/corpus/$name" >"$log" 2>&1; then
    echo "$name: $(grep -E '^#[0-9]+.*DONE' "$log" | tail -1)"
  else
    echo "$name: FAILED (log: $log)" >&2
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$log" >&2 || tail -20 "$log" >&2
    failed=1
  fi
done
exit $failed
