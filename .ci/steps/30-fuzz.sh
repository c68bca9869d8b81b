#!/usr/bin/env bash
# Builds the libFuzzer targets and runs them side by side from the seed corpus, within one time
# budget of BKSORT_FUZZ_SECONDS (60 by default) that they share; any finding (a crash, a
# sanitizer report, a failed check) fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
seconds="${BKSORT_FUZZ_SECONDS:-60}"
cmake --preset fuzz
cmake --build --preset fuzz -j"$(nproc)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mapfile -t targets <build/fuzz/fuzz/targets.txt
# CONTRIBUTING's fuzz command, as shown, for every target.
docs="${BKSORT_BUILD_DIR:-build/dev}/tests/docs/shown_commands_test"
if [ -x "$docs" ]; then
  "$docs" --gtest_filter=ShownCommands.TheFuzzCommandRunsAsShown --gtest_brief=1
fi
echo "-- ${targets[*]} side by side for ${seconds}s"
for target in "${targets[@]}"; do
  mkdir -p "$work/$target"
  # New inputs go to the scratch corpus; the seeds in the repository stay as they are.
  (cd "$work" && TMPDIR="$work" "$root/build/fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len=65536 \
     -print_final_stats=1 -artifact_prefix="$work/$target-" "$work/$target" "$root/fuzz/corpus/$target" \
     2>"$work/$target.log" || touch "$work/$target.failed") &
done
wait
status=0
for target in "${targets[@]}"; do
  if [ -e "$work/$target.failed" ]; then
    echo "-- $target found something:"
    tail -60 "$work/$target.log"
    status=1
  else
    echo "-- $target: $(grep -E '^(stat::number_of_executed_units|Done)' "$work/$target.log" | tr '\n' ' ')"
  fi
done
exit "$status"
