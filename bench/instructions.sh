#!/bin/sh
# Instruction counts (valgrind's callgrind, which counts the same on every run) of one run of
# bksort on each kind of book of bench/run.sh, and of the floor (bench/floor) and GNU sort
# (bench/gnusort.sh, its shell and every program it starts counted) on the realistic books.
# On a shared, noisy machine this is the measure to steer by; wall times come from bench/run.sh.
#
# Usage: bench/instructions.sh [BUILD-DIR [CASE...]]
#   BUILD-DIR  a build of the project, by default build/dev (cmake --workflow --preset test)
#   CASE       one of the cases below, by default all of them
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build/dev}" && pwd)
[ $# -gt 0 ] && shift
bksort=$build/driver/bksort
floor=$build/bench/floor
generate=$build/bench/generate
seed=1987  # the seed of bench/run.sh

for tool in valgrind sort "$bksort" "$floor" "$generate"; do
  command -v "$tool" >/dev/null || { echo "instructions.sh: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/orig" "$work/run"

# Instructions of one run of the command on freshly restored books, summed over every process
# it starts.
count() {
  cp "$work/orig/ADDR.DB" "$work/orig/BOOKS.DB" "$work/run"
  (cd "$work/run" && valgrind --tool=callgrind --trace-children=yes \
      --callgrind-out-file=/dev/null "$@" >/dev/null 2>"$work/log")
  awk '/Collected :/ { sum += $NF } END { print sum }' "$work/log"
}


# The cases: name, kind of book and lines, as in bench/run.sh.
cases=${*:-"realistic short-4000 one-line differ-early equal-1024"}
echo "| case | command | instructions |"
echo "|---|---|---:|"
for name in $cases; do
  case $name in
    realistic) kind=realistic lines=16373 ;;
    short-4000) kind=short lines=4000 ;;
    one-line) kind=small lines=1 ;;
    differ-early) kind=differ-early lines=16373 ;;
    equal-1024) kind=equal-1024 lines=16373 ;;
    *) echo "instructions.sh: unknown case $name" >&2; exit 1 ;;
  esac
  "$generate" "$kind" "$lines" "$seed" "$work/orig"
  b=$(count "$bksort")
  awk -v c="$name" -v n="$b" 'BEGIN { printf "| %s | bksort | %.2f M |\n", c, n / 1e6 }'
  if [ "$name" = realistic ]; then
    f=$(count "$floor")
    g=$(count sh "$here/gnusort.sh")
    awk -v n="$f" 'BEGIN { printf "| realistic | floor (static) | %.2f M |\n", n / 1e6 }'
    awk -v n="$g" 'BEGIN { printf "| realistic | GNU sort | %.2f M |\n", n / 1e6 }'
  fi
done
