#!/bin/sh
# Sorts a copy of the example address books in a new scratch directory and shows what bksort
# did. The scratch directory is made inside DIRECTORY, or as a fresh temporary directory; the
# demo writes nowhere else and removes nothing. Ends with the exit code of bksort.
set -eu
usage='usage: BKSORT=path/to/bksort demo.sh [DIRECTORY [alias|email|name]]'
if [ -z "${BKSORT:-}" ] || { [ $# -ge 1 ] && [ ! -d "$1" ]; }; then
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
# shellcheck disable=SC2086
transcript=$("$BKSORT" $word) || status=$?
printf '%s\n' "$transcript" | tr -d '\r'
echo "(exit code $status)"
echo "== ADDR.DB after (sorted by ${word:-alias}) =="; show ADDR.DB
echo "== BOOKS.DB after (sorted by its first field) =="; show BOOKS.DB
echo "== files in $scratch =="; ls -l
exit "$status"
