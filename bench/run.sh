#!/bin/sh
# Measures bksort against the floor (bench/floor: each file moved to its backup name, read
# whole and written whole, nothing else) and against GNU sort doing the same job
# (bench/gnusort.sh), on generated address books, on two file systems:
#   - a RAM file system (tmpfs), where a flush costs nothing: the program's own work, against
#     the floor and GNU sort;
#   - the disk's file system (ext4 here), where bksort's flushes of each new book and of the
#     directory cost what the disk makes them cost: against the floor with the same flushes
#     (bench/floor --flush) and the plain floor.
# Each case and file system is one run of bench/alternate: one run of each command in turn, the
# order rotated every round, repeated, on the same files, the files restored (and flushed, so
# that no command pays for the restoring) before every run. The tables give medians, the range
# (fastest to slowest run) and the load average over the case.
#
# Usage: bench/run.sh [BUILD-DIR [OUT-DIR]]
#   BUILD-DIR  a build of the project, by default build/dev (cmake --workflow --preset test)
#   OUT-DIR    where the tables, every run's time and the plot go, by default BUILD-DIR/bench
# Environment:
#   BKSORT_BENCH_RAM   a directory on a RAM file system, by default /dev/shm
#   BKSORT_BENCH_DISK  a directory on the disk's file system, by default /var/tmp
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build/dev}" && pwd)
out=${2:-$build/bench}
bksort=$build/driver/bksort
floor=$build/bench/floor
generate=$build/bench/generate
alternate=$build/bench/alternate
seed=1987  # the only data the benchmark keeps: every file is generated from it

for tool in gnuplot /usr/bin/time sort sync df "$bksort" "$floor" "$generate" "$alternate"; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing" >&2; exit 1; }
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
ram=$(mktemp -d "${BKSORT_BENCH_RAM:-/dev/shm}/bksort-bench.XXXXXX")
trap 'rm -rf "$ram"' EXIT INT TERM
disk=$(mktemp -d "${BKSORT_BENCH_DISK:-/var/tmp}/bksort-bench.XXXXXX")
trap 'rm -rf "$ram" "$disk"' EXIT INT TERM

fstype() { df --output=fstype "$1" | tail -n 1; }
ram_fs=$(fstype "$ram")
disk_fs=$(fstype "$disk")
case $ram_fs in tmpfs | ramfs) ;; *) echo "run.sh: $ram is on $ram_fs, not a RAM file system" >&2 ;; esac
case $disk_fs in tmpfs | ramfs) echo "run.sh: $disk is on $disk_fs, where a flush costs nothing" >&2 ;; esac

ram_table=$out/results-ram.md
disk_table=$out/results-disk.md
scaling=$out/scaling.dat
: >"$scaling"
{
  echo "Books on $ram_fs ($ram):"
  echo
  echo "| case | lines | ADDR.DB bytes | bksort ms | floor ms | GNU sort ms | bksort/floor | bksort/GNU sort | peak RSS KiB: bksort, floor, GNU sort | RSS limit KiB | load |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
} >"$ram_table"
{
  echo "Books on $disk_fs ($disk):"
  echo
  echo "| case | bksort ms | floor --flush ms | bksort/floor --flush | floor ms | the flushes ms (floor --flush - floor) | load |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
} >"$disk_table"

# The median of one command, in milliseconds, from bench/alternate's lines NAME,ROUND,SECONDS.
median() {
  awk -F, -v name="$2" '$1 == name { print $3 * 1000 }' "$1" | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The median and the range of one command, in milliseconds: "median (fastest-slowest)".
spread() {
  awk -F, -v name="$2" '$1 == name { print $3 * 1000 }' "$1" | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.1f (%.1f-%.1f)", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[1], v[NR] }'
}

load() { cut -d' ' -f1 /proc/loadavg; }

# Peak resident memory in KiB of one run of the command, on freshly restored files.
peak_rss() {
  sh "$restore"
  /usr/bin/time -o "$ram/rss" -f %M "$@" >/dev/null
  cat "$ram/rss"
}

# alternately DIR REPORT WARMUP RUNS [NAME COMMAND]...: the commands run alternately in DIR, on
# books restored before every run; every run's time goes to REPORT.csv.
alternately() {
  dir=$1 report=$2 warmup=$3 runs=$4
  shift 4
  mkdir -p "$dir"
  cd "$dir"
  sh "$restore"
  "$alternate" "$runs" "$warmup" "sh $restore" "$@" >"$report.csv"
}

# run_case NAME KIND LINES WARMUP RUNS
run_case() {
  name=$1 kind=$2 lines=$3 warmup=$4 runs=$5
  orig=$ram/$name.orig
  restore=$ram/$name.restore
  mkdir -p "$orig"
  "$generate" "$kind" "$lines" "$seed" "$orig"
  echo "cp '$orig/ADDR.DB' '$orig/BOOKS.DB' . && sync ADDR.DB BOOKS.DB" >"$restore"

  echo "== $name: $kind, $lines lines, on $ram_fs" >&2
  l0=$(load)
  alternately "$ram/$name" "$out/$name.$ram_fs" "$warmup" "$runs" \
    bksort "$bksort" floor "$floor" "GNU sort" "sh $here/gnusort.sh"
  csv=$out/$name.$ram_fs.csv
  b=$(median "$csv" bksort)
  f=$(median "$csv" floor)
  g=$(median "$csv" "GNU sort")
  sb=$(spread "$csv" bksort)
  sf=$(spread "$csv" floor)
  sg=$(spread "$csv" "GNU sort")
  l1=$(load)
  rb=$(peak_rss "$bksort")
  rf=$(peak_rss "$floor")
  rg=$(peak_rss sh "$here/gnusort.sh")
  bytes=$(wc -c <"$orig/ADDR.DB")
  limit=$(( (bytes + 32 * lines + 4 * 1024 * 1024) / 1024 ))
  awk -v c="$name" -v n="$lines" -v s="$bytes" -v b="$b" -v f="$f" -v g="$g" -v sb="$sb" -v sf="$sf" \
      -v sg="$sg" -v rss="$rb, $rf, $rg" -v l="$limit" -v load="$l0-$l1" 'BEGIN {
    printf "| %s | %d | %d | %s | %s | %s | %.2f | %.2f | %s | %d | %s |\n", c, n, s, sb, sf, sg, b / f, b / g, rss, l, load
  }' >>"$ram_table"

  echo "== $name: $kind, $lines lines, on $disk_fs" >&2
  l0=$(load)
  alternately "$disk/$name" "$out/$name.$disk_fs" "$warmup" "$runs" \
    bksort "$bksort" "floor --flush" "$floor --flush" floor "$floor"
  l1=$(load)
  csv=$out/$name.$disk_fs.csv
  disk_b=$(median "$csv" bksort)
  disk_ff=$(median "$csv" "floor --flush")
  disk_f=$(median "$csv" floor)
  awk -v c="$name" -v b="$disk_b" -v ff="$disk_ff" -v f="$disk_f" -v load="$l0-$l1" 'BEGIN {
    printf "| %s | %.1f | %.1f | %.2f | %.1f | %.1f | %s |\n", c, b, ff, b / ff, f, ff - f, load
  }' >>"$disk_table"

  if [ "$kind" = realistic ]; then echo "$lines $b $f $g $disk_b $disk_ff" >>"$scaling"; fi
  cd "$ram"
  rm -rf "${ram:?}/$name" "${ram:?}/$name.orig" "${disk:?}/$name"
}

run_case one-line small 1 20 200
run_case short-4000 short 4000 5 40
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
  printf "\nScaling on '"$ram_fs"', %d to %d lines: bksort time per line grows %.2fx, above the floor %.2fx; log n grows %.2fx.\n",
    n0, n, (t / n) / (t0 / n0), (d / n) / (d0 / n0), log(n) / log(n0)
}' "$scaling" >>"$ram_table"

gnuplot <<EOF
set terminal png size 800,500
set output '$out/benchmarks.png'
set title 'Realistic ADDR.DB (about 150 bytes a line) and BOOKS.DB of 200 lines'
set xlabel 'lines in ADDR.DB'
set ylabel 'median time, ms'
set key top left
set grid
plot '$scaling' using 1:2 with linespoints title 'bksort, $ram_fs', \
     '' using 1:4 with linespoints title 'GNU sort, $ram_fs', \
     '' using 1:3 with linespoints title 'floor (move, read, write), $ram_fs', \
     '' using 1:5 with linespoints title 'bksort, $disk_fs', \
     '' using 1:6 with linespoints title 'floor --flush, $disk_fs'
EOF

echo
cat "$ram_table"
echo
cat "$disk_table"
echo
echo "Machine: $(uname -srm), $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | cut -d: -f2 | sed 's/^ //')"
echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'), load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Every run's time, the tables and the plot: $out"
