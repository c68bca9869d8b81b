#!/bin/sh
# Measures bksort against the floor (bench/floor: each file moved to its backup name, read
# whole and written whole, nothing else) and against GNU sort doing the same job
# (bench/gnusort.sh), on generated address books. For each case the three commands run on
# the same files, interleaved in one hyperfine run, with the files restored before every run.
#
# Usage: bench/run.sh [BUILD-DIR [OUT-DIR]]
#   BUILD-DIR  a build of the project, by default build/dev (cmake --workflow --preset test)
#   OUT-DIR    where the table, the hyperfine reports and the plot go, by default BUILD-DIR/bench
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build/dev}" && pwd)
out=${2:-$build/bench}
bksort=$build/driver/bksort
floor=$build/bench/floor
generate=$build/bench/generate
seed=1987  # the only data the benchmark keeps: every file is generated from it

for tool in hyperfine gnuplot /usr/bin/time sort "$bksort" "$floor" "$generate"; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing" >&2; exit 1; }
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

table=$out/results.md
scaling=$out/scaling.dat
: >"$scaling"
{
  echo "| case | lines | ADDR.DB bytes | bksort ms | floor ms | GNU sort ms | bksort/floor | bksort/GNU sort | peak RSS KiB: bksort, floor, GNU sort | RSS limit KiB |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
} >"$table"

# The median of one command, in milliseconds, from hyperfine's CSV export.
median() {
  awk -F, -v name="$2" '$1 == name { printf "%.2f", $4 * 1000 }' "$1"
}

# Peak resident memory in KiB of one run of the command, on freshly restored files.
peak_rss() {
  cp "$orig/ADDR.DB" "$orig/BOOKS.DB" .
  /usr/bin/time -o "$work/rss" -f %M "$@" >/dev/null
  cat "$work/rss"
}

# run_case NAME KIND LINES WARMUP RUNS
run_case() {
  name=$1 kind=$2 lines=$3
  orig=$work/$name/orig
  mkdir -p "$orig" "$work/$name/run"
  "$generate" "$kind" "$lines" "$seed" "$orig"
  cd "$work/$name/run"
  cp "$orig/ADDR.DB" "$orig/BOOKS.DB" .
  echo "== $name: $kind, $lines lines" >&2
  hyperfine -N --style basic --warmup "$4" --runs "$5" \
    --prepare "cp '$orig/ADDR.DB' '$orig/BOOKS.DB' ." \
    --export-csv "$out/$name.csv" \
    -n bksort "'$bksort'" -n floor "'$floor'" -n "GNU sort" "sh '$here/gnusort.sh'" \
    >"$out/$name.txt"
  b=$(median "$out/$name.csv" bksort)
  f=$(median "$out/$name.csv" floor)
  g=$(median "$out/$name.csv" "GNU sort")
  rb=$(peak_rss "$bksort")
  rf=$(peak_rss "$floor")
  rg=$(peak_rss sh "$here/gnusort.sh")
  bytes=$(wc -c <"$orig/ADDR.DB")
  limit=$(( (bytes + 32 * lines + 4 * 1024 * 1024) / 1024 ))
  awk -v c="$name" -v n="$lines" -v s="$bytes" -v b="$b" -v f="$f" -v g="$g" \
      -v rss="$rb, $rf, $rg" -v l="$limit" 'BEGIN {
    printf "| %s | %d | %d | %.1f | %.1f | %.1f | %.2f | %.2f | %s | %d |\n", c, n, s, b, f, g, b / f, b / g, rss, l
  }' >>"$table"
  if [ "$kind" = realistic ]; then echo "$lines $b $f $g" >>"$scaling"; fi
  cd "$work"
  rm -rf "${work:?}/$name"
}

run_case one-line small 1 20 200
run_case scale-1000 realistic 1000 5 30
run_case scale-2000 realistic 2000 5 30
run_case scale-4000 realistic 4000 5 30
run_case scale-8000 realistic 8000 5 30
run_case realistic realistic 16373 5 40
run_case differ-early differ-early 16373 3 20
run_case equal-1024 equal-1024 16373 3 20

# Time per line over the scaling series, in all and above the floor (the fixed start-up cost
# of a process flatters the total at small sizes), against the growth of log n.
awk 'NR == 1 { n0 = $1; t0 = $2; d0 = $2 - $3 } { n = $1; t = $2; d = $2 - $3 } END {
  printf "\nScaling, %d to %d lines: bksort time per line grows %.2fx, above the floor %.2fx; log n grows %.2fx.\n",
    n0, n, (t / n) / (t0 / n0), (d / n) / (d0 / n0), log(n) / log(n0)
}' "$scaling" >>"$table"

gnuplot <<EOF
set terminal png size 800,500
set output '$out/benchmarks.png'
set title 'Realistic ADDR.DB (about 150 bytes a line) and BOOKS.DB of 200 lines'
set xlabel 'lines in ADDR.DB'
set ylabel 'median time, ms'
set key top left
set grid
plot '$scaling' using 1:2 with linespoints title 'bksort', \
     '' using 1:4 with linespoints title 'GNU sort', \
     '' using 1:3 with linespoints title 'floor (move, read, write)'
EOF

echo
cat "$table"
echo
echo "Machine: $(uname -srm), $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | cut -d: -f2 | sed 's/^ //')"
echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "Hyperfine reports, the table and the plot: $out"
