#!/bin/sh
# Instruction counts (valgrind's callgrind, which counts the same on every run) of bksort, the
# floor (bench/floor) and GNU sort (bench/gnusort.sh, its shell and every program it starts
# counted) doing the same job on the realistic address books of bench/run.sh. On a shared,
# noisy machine this is the measure to steer by; wall times come from bench/run.sh.
#
# Usage: bench/instructions.sh [BUILD-DIR]
#   BUILD-DIR  a build of the project, by default build/dev (cmake --workflow --preset test)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build/dev}" && pwd)
bksort=$build/driver/bksort
floor=$build/bench/floor
generate=$build/bench/generate
seed=1987  # the seed of bench/run.sh
lines=16373

for tool in valgrind sort "$bksort" "$floor" "$generate"; do
  command -v "$tool" >/dev/null || { echo "instructions.sh: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/orig" "$work/run"
"$generate" realistic "$lines" "$seed" "$work/orig"

# Instructions of one run of the command on freshly restored books, summed over every process
# it starts.
count() {
  cp "$work/orig/ADDR.DB" "$work/orig/BOOKS.DB" "$work/run"
  (cd "$work/run" && valgrind --tool=callgrind --trace-children=yes \
      --callgrind-out-file=/dev/null "$@" >/dev/null 2>"$work/log")
  awk '/Collected :/ { sum += $NF } END { print sum }' "$work/log"
}

b=$(count "$bksort")
f=$(count "$floor")
g=$(count sh "$here/gnusort.sh")
echo "Realistic ADDR.DB of $lines lines ($(wc -c <"$work/orig/ADDR.DB") bytes) and BOOKS.DB of $(wc -l <"$work/orig/BOOKS.DB") lines, instructions:"
echo
row() {
  awk -v c="$1" -v n="$2" -v b="$b" 'BEGIN { printf "| %s | %.2f M | %.3f |\n", c, n / 1e6, n / b }'
}
echo "| command | instructions | relative to bksort |"
echo "|---|---:|---:|"
row bksort "$b"
row "floor (static)" "$f"
row "GNU sort" "$g"
