#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time from the seed corpus; any
# finding (a crash, a sanitizer report, a failed check) fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
seconds="${BKSORT_FUZZ_SECONDS:-30}"
cmake --preset fuzz
cmake --build --preset fuzz -j"$(nproc)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for target in split_command_line read_line extract_item key_less book_cycle; do
  echo "-- $target for ${seconds}s"
  mkdir -p "$work/$target"
  # New inputs go to the scratch corpus; the seeds in the repository stay as they are.
  (cd "$work" && TMPDIR="$work" "$root/build/fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len=65536 \
     -print_final_stats=1 -artifact_prefix="$work/$target-" "$work/$target" "$root/fuzz/corpus/$target" \
     2>"$work/$target.log") || { tail -60 "$work/$target.log"; exit 1; }
  grep -E '^(stat::number_of_executed_units|Done)' "$work/$target.log" || true
done
