#!/usr/bin/env bash
# One complete run on a scratch copy of the example books under valgrind: no invalid access,
# no uninitialised value, no leak.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
cp examples/ADDR.DB examples/BOOKS.DB "$dir"/
program="$PWD/${BKSORT_BUILD_DIR:-build/dev}/driver/bksort"
(cd "$dir" && valgrind -q --error-exitcode=1 --leak-check=full "$program" >/dev/null)
# The run was complete: the backups are the examples.
cmp examples/ADDR.DB "$dir/ADDR.BAK"
cmp examples/BOOKS.DB "$dir/BOOKS.BAK"
echo "valgrind: clean"
