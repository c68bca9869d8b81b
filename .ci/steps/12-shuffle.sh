#!/usr/bin/env bash
# Every test program once more as one process, its tests in a shuffled order, and again in a
# second order: ctest runs each test in a process of its own, which hides a test that leans on
# what an earlier one left behind. Runs over the dev build and, when the asan step has made
# it, the asan build. The programs run side by side, BKSORT_SHUFFLE_JOBS at a time (by default
# one more than the machine has cores, since many of them wait on the programs they start), and
# their reports are shown in a fixed order once all have ended.
set -euo pipefail
cd "$(dirname "$0")/../.."
first=$((RANDOM % 99999 + 1))
seeds="${BKSORT_SHUFFLE_SEEDS:-$first $((first % 99999 + 1))}"
echo "shuffle seeds $seeds (BKSORT_SHUFFLE_SEEDS=\"$seeds\" repeats these orders)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# The test programs are the commands of the tests that ctest knows, each named once.
cat >"$scratch/programs.cmake" <<'END'
file(READ "${json}" text)
string(JSON count LENGTH "${text}" tests)
set(programs "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON program ERROR_VARIABLE none GET "${text}" tests ${i} command 0)
  if(NOT none)
    list(APPEND programs "${program}")
  endif()
endforeach()
list(REMOVE_DUPLICATES programs)
list(SORT programs)
list(JOIN programs "\n" programs)
file(WRITE "${out}" "${programs}\n")
END
jobs="${BKSORT_SHUFFLE_JOBS:-$(($(nproc) + 1))}"
# One program in one order, in a directory of its own, which must stay empty: tests work in
# scratch directories. Its report goes to $scratch/report.N, and $scratch/failed.N marks a failure.
shuffle() {
  local n=$1 program=$2 seed=$3
  local cwd="$scratch/cwd.$n" log="$scratch/log.$n" report="$scratch/report.$n"
  mkdir "$cwd"
  if (cd "$cwd" && "$program" --gtest_shuffle --gtest_random_seed="$seed" --gtest_brief=1) >"$log" 2>&1; then
    echo "-- $program (seed $seed): $(grep -E '^\[  (PASSED|SKIPPED) ' "$log" | tr '\n' ' ')" >"$report"
  else
    { echo "-- $program FAILED whole and shuffled (seed $seed):"; tail -40 "$log"; } >"$report"
    touch "$scratch/failed.$n"
  fi
  if [ -n "$(ls -A "$cwd")" ]; then
    echo "-- $program left files in the directory it was started in: $(ls -A "$cwd" | tr '\n' ' ')" >>"$report"
    touch "$scratch/failed.$n"
  fi
  rm -rf "$cwd"
}
# The asan build first: its programs take longest.
count=0
for build in build/asan "${BKSORT_BUILD_DIR:-build/dev}"; do
  [ -f "$build/CTestTestfile.cmake" ] || continue
  ctest --test-dir "$build" --show-only=json-v1 >"$scratch/tests.json"
  cmake -Djson="$scratch/tests.json" -Dout="$scratch/programs" -P "$scratch/programs.cmake"
  for program in $(cat "$scratch/programs"); do
    for seed in $seeds; do
      while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
      shuffle "$count" "$program" "$seed" &
      count=$((count + 1))
    done
  done
done
wait
status=0
for ((n = 0; n < count; n++)); do
  cat "$scratch/report.$n"
  [ ! -e "$scratch/failed.$n" ] || status=1
done
exit "$status"
