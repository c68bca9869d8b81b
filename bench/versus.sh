#!/bin/sh
# Wall time of another bksort (a build of an earlier commit) against this build's, alternately
# on every kind of book of bench/run.sh, on a RAM file system: for each case the two medians, and
# the ratio this/other of each round's pair with its median and range.
#
# Usage: bench/versus.sh OTHER-BKSORT [BUILD-DIR [ROUNDS]]
#   BUILD-DIR  by default build/dev; ROUNDS of each case, by default 30 (a tenth for the 67 MB
#   books, at least 5)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
other=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
build=$(cd "${2:-$root/build/dev}" && pwd)
rounds=${3:-30}
bksort=$build/driver/bksort
generate=$build/bench/generate
alternate=$build/bench/alternate
for tool in "$other" "$bksort" "$generate" "$alternate"; do
  command -v "$tool" >/dev/null || { echo "versus.sh: $tool is missing" >&2; exit 1; }
done
ram=$(mktemp -d "${BKSORT_BENCH_RAM:-/dev/shm}/bksort-versus.XXXXXX")
trap 'rm -rf "$ram"' EXIT INT TERM

echo "| case | other ms | this ms | this/other per round: median (range) | load |"
echo "|---|---:|---:|---:|---:|"
for c in "one-line small 1" "short-4000 short 4000" "scale-1000 realistic 1000" "scale-8000 realistic 8000" \
         "realistic realistic 16373" "differ-early differ-early 16373" "equal-1024 equal-1024 16373"; do
  set -- $c
  n=$rounds
  case $2 in differ-early | equal-1024) n=$(( rounds / 10 > 5 ? rounds / 10 : 5 )) ;; esac
  rm -rf "$ram/orig" "$ram/run"
  mkdir "$ram/orig" "$ram/run"
  "$generate" "$2" "$3" 1987 "$ram/orig"
  l0=$(cut -d' ' -f1 /proc/loadavg)
  (cd "$ram/run" && "$alternate" "$n" 2 "cp $ram/orig/ADDR.DB $ram/orig/BOOKS.DB ." other "$other" this "$bksort") >"$ram/times"
  l1=$(cut -d' ' -f1 /proc/loadavg)
  awk -F, -v c="$1" -v load="$l0-$l1" '
    { t[$1, $2] = $3 * 1000; if ($2 + 1 > rounds) rounds = $2 + 1 }
    function median(a, n,   i, j, x) {
      for (i = 2; i <= n; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END {
      for (r = 0; r < rounds; r++) { o[r + 1] = t["other", r]; s[r + 1] = t["this", r]; q[r + 1] = s[r + 1] / o[r + 1] }
      mo = median(o, rounds); ms = median(s, rounds); mq = median(q, rounds)
      printf "| %s | %.2f | %.2f | %.3f (%.3f-%.3f) | %s |\n", c, mo, ms, mq, q[1], q[rounds], load
    }' "$ram/times"
done
