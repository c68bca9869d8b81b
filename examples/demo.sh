#!/bin/sh
# Sorts a copy of the example address books in a new scratch directory and shows what bksort
# did. The scratch directory is made inside DIRECTORY, or as a fresh temporary directory; the
# demo writes nowhere else and removes nothing. Ends with the exit code of bksort.
set -eu
usage='usage: BKSORT=path/to/bksort demo.sh [DIRECTORY [alias|email|name]]'
# BKSORT must name a program: a path to it, or a name found on PATH.
program() {
  case $BKSORT in
    */*) [ -f "$BKSORT" ] && [ -x "$BKSORT" ] ;;
    *) command -v "$BKSORT" >/dev/null 2>&1 ;;
  esac
}
if [ -z "${BKSORT:-}" ] || ! program || { [ $# -ge 1 ] && [ ! -d "$1" ]; }; then
  echo "$usage" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
# A path given relative to here must still name the program once the demo is in its directory.
case $BKSORT in
  */*) BKSORT=$(cd "$(dirname "$BKSORT")" && pwd)/$(basename "$BKSORT") ;;
esac
word=${2:-}
if [ $# -ge 1 ]; then
  scratch=$(mktemp -d "$1/bksort-demo.XXXXXX")
else
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/bksort-demo.XXXXXX")
fi
scratch=$(cd "$scratch" && pwd)
cp "$here/ADDR.DB" "$here/BOOKS.DB" "$scratch/"
echo "== scratch directory: $scratch =="
cd "$scratch"
show() {
  # The field separator 0xDE shown as " | ", the CR LF line ends as plain line ends.
  LC_ALL=C sed 's/\xde/ | /g' "$1" | tr -d '\r'
}
echo "== ADDR.DB before =="; show ADDR.DB
echo "== BOOKS.DB before =="; show BOOKS.DB
echo "== bksort $word =="
status=0
# The word goes to bksort as it was given, an empty one too; without one, bksort gets none.
if [ $# -ge 2 ]; then set -- "$2"; else set --; fi
transcript=$("$BKSORT" "$@") || status=$?
printf '%s\n' "$transcript" | tr -d '\r'
echo "(exit code $status)"
echo "== ADDR.DB after =="; show ADDR.DB
echo "== BOOKS.DB after =="; show BOOKS.DB
echo "== files in $scratch =="; ls -l
# Where the program is (a name on PATH as found there), and how to run it on one's own books.
case $BKSORT in
  */*) where=$BKSORT ;;
  *) where=$(command -v "$BKSORT") ;;
esac
echo "== the program: $where =="
echo "To sort your own books, run it in the directory that holds ADDR.DB and BOOKS.DB"
echo "(it keeps the books as they were as ADDR.BAK and BOOKS.BAK):"
echo "  cd DIRECTORY && $BKSORT [alias|email|name]"
exit "$status"
