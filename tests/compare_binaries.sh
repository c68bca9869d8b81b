#!/bin/sh
# Runs the bksort of an earlier commit and the bksort of a build side by side on random pairs
# of address books and reports every case where they differ in standard output, standard
# error, exit code, the files left behind, or the sequence of system calls on files (reads,
# writes, opens, closes, positions, queries, renames, unlinks, and the end) from the first
# console output on; what the loader does before it is left out, since how the program is
# linked may differ.
#
# Usage: tests/compare_binaries.sh [BUILD-DIR [CASES [COMMIT]]]
#   BUILD-DIR  the build to check, by default build/dev; its bench/generate makes the books
#   CASES      the number of random pairs of books, by default 1000
#   COMMIT     the commit to compare with, by default the merge base of HEAD and main (on main
#              itself, HEAD: what the uncommitted changes do); its bksort is built once from
#              `git archive` into BUILD-DIR/compare-COMMIT and kept there
# With SHOW set, the first differing system calls of each case are shown; with FIRST set, the
# cases start at that number (to repeat one).
#
# "differs in calls" alone means the two programs made other system calls on files (more or
# fewer reads or writes, other checks) but printed, ended and left every file the same. That
# is expected of a change to how the program reads, writes or checks its files, and matters
# when the change was meant to leave them alone, or when the calls now go where the files'
# safety depends on their order (the flush before a rename, for one).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build/dev}" && pwd)
cases=${2:-1000}
if [ $# -ge 3 ]; then
  commit=$3
  why="given"
else
  commit=
  for ref in main origin/main; do
    if fork=$(git -C "$root" merge-base HEAD "$ref" 2>/dev/null); then
      commit=$(git -C "$root" rev-parse --short "$fork")
      why="the merge base of HEAD and $ref"
      [ "$fork" = "$(git -C "$root" rev-parse HEAD)" ] && why="HEAD, on $ref"
      break
    fi
  done
  if [ -z "$commit" ]; then
    commit=$(git -C "$root" rev-parse --short HEAD)
    why="HEAD, no main branch"
  fi
fi
new=$build/driver/bksort
generate=$build/bench/generate
base=$build/compare-$commit
old=$base/build/driver/bksort

for tool in git strace cmake awk cmp "$new" "$generate"; do
  command -v "$tool" >/dev/null || { echo "compare_binaries.sh: $tool is missing" >&2; exit 1; }
done
if [ ! -x "$old" ]; then
  echo "building bksort of $commit in $base" >&2
  rm -rf "$base"
  mkdir -p "$base/source"
  git -C "$root" archive "$commit" | tar -x -C "$base/source"
  cmake -S "$base/source" -B "$base/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBKSORT_TESTS=OFF >/dev/null
  cmake --build "$base/build" --target bksort -j8 >/dev/null
fi

echo "comparing $new with the bksort of $commit ($why: $(git -C "$root" log -1 --format=%s "$commit" | cut -c 1-60))"

# The calls on files, by name and by descriptor; memory calls are left out, since where the heap
# puts its blocks may differ.
calls=read,write,openat,close,lseek,ioctl,newfstatat,fstat,rename,renameat,renameat2,unlink,unlinkat,fchown,fchmod,geteuid,exit_group

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# Reshapes the generated books of a case in the ways the loader must get right: line ends
# without CR, an empty line, lines joined past the line buffer, a Ctrl-Z inside a line or
# starting one, a file cut in the middle of a line.
reshape() {
  awk -v how="$1" -v seed="$2" 'BEGIN { srand(seed) }
    { line = $0
      if (how == 1) sub(/\r$/, "", line)
      if (how == 2 && rand() < 0.05) printf "\r\n"
      if (how == 3 && rand() < 0.3) { sub(/\r$/, "", line); printf "%s", line; next }
      if (how == 4 && rand() < 0.02) line = substr(line, 1, 5) "\032" substr(line, 6)
      if (how == 5 && rand() < 0.01) line = "\032" line
      print line }' "$3" >"$3.new"
  mv "$3.new" "$3"
  if [ "$1" = 6 ]; then
    size=$(wc -c <"$3")
    head -c $(( size - size / 3 )) "$3" >"$3.new" && mv "$3.new" "$3"
  fi
}

# Runs one binary in a fresh copy of the books and keeps what it did. Both binaries run from the
# same path, since a runtime error's report holds the program's name.
mkdir "$work/bin"
run() {
  dir=$work/$1
  rm -rf "$dir"
  mkdir "$dir"
  cp "$work/books/"* "$dir"
  cp "$2" "$work/bin/bksort"
  set +e
  (cd "$dir" && strace -f -qq -s 0 -o "$work/$1.trace" -e trace="$calls" \
      "$work/bin/bksort" $3 >"$work/$1.out" 2>"$work/$1.err")
  echo $? >"$work/$1.code"
  set -e
  # A report's first line starts with the code address of the error, which moves with any
  # change of the code; the error number after it stays.
  report=$dir/ERRORINF.\$\$\$
  if [ -f "$report" ]; then
    sed '1s|^[0-9A-F]\{4\}/[0-9A-F]\{4\}:[0-9A-F]\{4\} |XXXX/XXXX:XXXX |' "$report" >"$report.new" && mv "$report.new" "$report"
  fi
  # From the console's first output on, without process ids and addresses.
  awk '/^[0-9]+ +write\(1,/ { on = 1 } on { sub(/^[0-9]+ +/, ""); gsub(/0x[0-9a-f]+/, "0x"); print }' "$work/$1.trace" >"$work/$1.calls"
}

differences=0
calls_only=0
i=$(( ${FIRST:-1} - 1 ))
last=$(( i + cases ))
while [ "$i" -lt "$last" ]; do
  i=$((i + 1))
  seed=$((1000 + i))
  case $((i % 5)) in
    0) kind=differ-early lines=$((i % 23)) ;;
    1) kind=equal-1024 lines=$((i % 19)) ;;
    *) kind=realistic lines=$(( (i * 7919) % 600 )) ;;
  esac
  if [ $((i % 100)) -eq 50 ]; then lines=16374; fi  # one line more than the array holds
  case $((i % 7)) in
    0) argument="" ;; 1) argument=email ;; 2) argument=NAME ;; 3) argument=Alias ;;
    4) argument="" ;; 5) argument=bogus ;; 6) argument=name ;;
  esac
  rm -rf "$work/books"
  mkdir "$work/books"
  "$generate" "$kind" "$lines" "$seed" "$work/books"
  how=$(( (i / 7) % 8 ))
  reshape "$how" "$seed" "$work/books/ADDR.DB"
  reshape $(( (how + 3) % 8 )) "$seed" "$work/books/BOOKS.DB"
  if [ $((i % 100)) -eq 75 ]; then rm "$work/books/BOOKS.DB"; fi
  run old "$old" "$argument"
  run new "$new" "$argument"
  # Before it was mended, the usage path ended with 0, the code of a complete run; it ends
  # with 2 now, the one difference expected.
  if [ "$argument" = bogus ] && [ "$(cat "$work/old.code")" = 0 ]; then
    echo 2 >"$work/old.code"
    sed -i 's/^exit_group(0)/exit_group(2)/' "$work/old.calls"
  fi
  [ -n "${SHOW:-}" ] && diff "$work/old.calls" "$work/new.calls" | head -5
  what=""
  for part in out err code calls; do
    cmp -s "$work/old.$part" "$work/new.$part" || what="$what $part"
  done
  for file in $(cd "$work/old" && ls) $(cd "$work/new" && ls); do
    cmp -s "$work/old/$file" "$work/new/$file" || what="$what $file"
  done
  if [ -n "$what" ]; then
    differences=$((differences + 1))
    [ "$what" = " calls" ] && calls_only=$((calls_only + 1))
    echo "case $i ($kind, $lines lines, reshaped $how, argument '$argument'): differs in$what"
  fi
done
echo "$cases cases, $differences with differences (compared with $commit)"
if [ "$calls_only" -gt 0 ]; then
  echo "$calls_only of them differ in calls alone: the same output, exit code and files, other" \
    "system calls on files; expected where the change touches how files are read, written or" \
    "checked (see the head of this script)"
fi
[ "$differences" -eq 0 ]
