# The Debian package of the release build: built, described, unpacked into a scratch root
# and its program run once on the examples; then the plain install and its manual page.
set -euo pipefail
build=${1:-build/release}  # the release preset's build, which .ci/run has just made
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out"
deb=$(echo "$scratch"/out/bksort_*.deb)
dpkg-deb -I "$deb"
test "$(dpkg-deb -f "$deb" Package)" = bksort
dpkg-deb -f "$deb" Depends | grep -q 'libc6'

dpkg-deb -x "$deb" "$scratch/root"
mkdir "$scratch/work"
cp "$scratch"/root/usr/share/doc/bksort/examples/{ADDR.DB,BOOKS.DB} "$scratch/work/"
status=0
(cd "$scratch/work" && "$scratch/root/usr/bin/bksort" name >/dev/null) || status=$?
if [ "$status" -ne 0 ]; then
  echo "the unpacked bksort ended with exit code $status" >&2
  exit 1
fi
cmp examples/ADDR.DB "$scratch/work/ADDR.BAK"
cmp examples/BOOKS.DB "$scratch/work/BOOKS.BAK"
# ADDR.DB ascends by its name field, BOOKS.DB by its first field, letters taken as capitals.
keys() { tr -d '\r' < "$1" | LC_ALL=C awk -F '\336+' -v f="$2" '{ print toupper($f) }'; }
keys "$scratch/work/ADDR.DB" 3 | LC_ALL=C sort -c
keys "$scratch/work/BOOKS.DB" 1 | LC_ALL=C sort -c
echo "unpacked bksort sorted the examples"

cmake --install "$build" --prefix "$scratch/prefix"
page=$(MANWIDTH=80 man -P cat -l "$scratch/prefix/share/man/man1/bksort.1")
printf '%s\n' "$page" | sed -n 1,12p
grep -q 'EXIT STATUS' <<<"$page"
