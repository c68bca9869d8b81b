#!/bin/sh
# Sorts a scratch copy of the example address books and shows what bksort did.
# Usage: BKSORT=path/to/bksort demo.sh SCRATCH-DIR [WORD]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
scratch=$1
word=${2:-}
rm -rf "$scratch"
mkdir -p "$scratch"
cp "$here/ADDR.DB" "$here/BOOKS.DB" "$scratch/"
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
"$BKSORT" $word | tr -d '\r' || status=$?
echo "(exit code $status)"
echo "== ADDR.DB after (sorted by ${word:-alias}) =="; show ADDR.DB
echo "== BOOKS.DB after (sorted by its first field) =="; show BOOKS.DB
echo "== files in $scratch =="; ls -l
