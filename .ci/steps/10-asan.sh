#!/usr/bin/env bash
# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, each test program as
# one process with its tests in a shuffled order; the dev build's programs likewise, in another
# order. ctest (the test step) runs each test in a process of its own, which hides a test that
# leans on what an earlier one left behind; this step shows it, and runs the sanitizers' suite
# with no second pass. The programs run side by side, BKSORT_SHUFFLE_JOBS at a time (by
# default one more than the machine has cores, since many of them wait on the programs they
# start), and their reports are shown in a fixed order once all have ended, the fault suite's
# closing figures with them.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset asan
cmake --build --preset asan
first=$((RANDOM % 99999 + 1))
# One order for the asan build, another for the dev build.
read -r -a seeds <<<"${BKSORT_SHUFFLE_SEEDS:-$first $((first % 99999 + 1))}"
[ ${#seeds[@]} -ge 2 ] || seeds+=("${seeds[0]}")
echo "shuffle seeds ${seeds[*]} (BKSORT_SHUFFLE_SEEDS=\"${seeds[*]}\" repeats these orders)"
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
    # The fault suite's figures, each call's count shown once (two tests of each call print it).
    if [ "$(basename "$program")" = faults_test ] && [[ "$program" != */asan/* ]]; then
      grep -v -e '^\[' -e '^Running main()' "$log" | awk '!/ calls in a complete run$/ || !seen[$0]++' >>"$report"
    fi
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
builds=(build/asan "${BKSORT_BUILD_DIR:-build/dev}")
for b in 0 1; do
  build=${builds[$b]}
  [ -f "$build/CTestTestfile.cmake" ] || { echo "no test build in $build" >&2; exit 1; }
  ctest --test-dir "$build" --show-only=json-v1 >"$scratch/tests.json"
  cmake -Djson="$scratch/tests.json" -Dout="$scratch/programs" -P "$scratch/programs.cmake"
  for program in $(cat "$scratch/programs"); do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    shuffle "$count" "$program" "${seeds[$b]}" &
    count=$((count + 1))
  done
done
wait
status=0
for ((n = 0; n < count; n++)); do
  cat "$scratch/report.$n"
  [ ! -e "$scratch/failed.$n" ] || status=1
done
exit "$status"
