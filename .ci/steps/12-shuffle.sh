#!/usr/bin/env bash
# Every test program once more as one process, its tests in a shuffled order, and again in a
# second order: ctest runs each test in a process of its own, which hides a test that leans on
# what an earlier one left behind. Runs over the dev build and, when the asan step has made
# it, the asan build.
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
status=0
for build in "${BKSORT_BUILD_DIR:-build/dev}" build/asan; do
  [ -f "$build/CTestTestfile.cmake" ] || continue
  ctest --test-dir "$build" --show-only=json-v1 >"$scratch/tests.json"
  cmake -Djson="$scratch/tests.json" -Dout="$scratch/programs" -P "$scratch/programs.cmake"
  programs=$(cat "$scratch/programs")
  for program in $programs; do
    for seed in $seeds; do
      # In a directory of its own, which must stay empty: tests work in scratch directories.
      mkdir "$scratch/cwd"
      if (cd "$scratch/cwd" && "$program" --gtest_shuffle --gtest_random_seed="$seed" --gtest_brief=1) >"$scratch/log" 2>&1; then
        echo "-- $program (seed $seed): $(grep -E '^\[  (PASSED|SKIPPED) ' "$scratch/log" | tr '\n' ' ')"
      else
        echo "-- $program FAILED whole and shuffled (seed $seed):"
        tail -40 "$scratch/log"
        status=1
      fi
      if [ -n "$(ls -A "$scratch/cwd")" ]; then
        echo "-- $program left files in the directory it was started in: $(ls -A "$scratch/cwd" | tr '\n' ' ')"
        status=1
      fi
      rm -rf "$scratch/cwd"
    done
  done
done
exit "$status"
