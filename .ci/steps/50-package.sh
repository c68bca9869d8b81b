# The Debian package of the release build: built, checked with lintian, described, unpacked
# into a scratch root and its program run once on the examples; its debug symbols must name
# the source line of a report; then the plain install and its manual page.
set -euo pipefail
build=${1:-build/release}  # the release preset's build, which .ci/run has just made
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Dates in the package are those of the commit, so that the same commit gives the same package.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export SOURCE_DATE_EPOCH
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out"
deb=$(echo "$scratch"/out/bksort_*.deb)
ddeb=$(echo "$scratch"/out/bksort-dbgsym_*.ddeb)
# Made once more later and by hand, without SOURCE_DATE_EPOCH: the packages are the same.
sleep 1
env -u SOURCE_DATE_EPOCH cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/again" >/dev/null
cmp "$deb" "$scratch/again/$(basename "$deb")"
cmp "$ddeb" "$scratch/again/$(basename "$ddeb")"
echo "packages made twice: byte for byte the same"
# lintian knows a debug package only by the .deb name.
cp "$ddeb" "$scratch/bksort-dbgsym.deb"
lintian -E --fail-on error,warning "$deb" "$scratch/bksort-dbgsym.deb" 2>&1 | tee "$scratch/lintian.log"
if grep -E '^[EW]: ' "$scratch/lintian.log" >/dev/null; then
  echo "lintian found errors or warnings" >&2
  exit 1
fi
echo "lintian: no errors, no warnings"
dpkg-deb -I "$deb"
test "$(dpkg-deb -f "$deb" Package)" = bksort
dpkg-deb -f "$deb" Depends | grep -q 'libc6'

dpkg-deb -x "$deb" "$scratch/root"
dpkg-deb -x "$ddeb" "$scratch/root"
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

# The shipped program is stripped; its debug file, found by its build ID as gdb and addr2line
# look for it, names the source line of the place a report gives.
file -b "$scratch/root/usr/bin/bksort" | grep -q ', stripped'
id=$(readelf -n "$scratch/root/usr/bin/bksort" | sed -n 's/.*Build ID: //p')
debug="$scratch/root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
mkdir "$scratch/fail"
(cd "$scratch/fail" && "$scratch/root/usr/bin/bksort" >/dev/null 2>&1) || true
report=$(head -c 14 "$scratch/fail/ERRORINF.\$\$\$")
line=$(addr2line -e "$debug" "0x${report:0:4}${report:10:4}")
echo "ERRORINF.\$\$\$ of a run without ADDR.DB: $report -> $line"
[[ "$line" =~ ^\./[a-z_]+/[a-z_]+\.cc:[1-9][0-9]*$ ]]

cmake --install "$build" --prefix "$scratch/prefix"
page=$(MANWIDTH=80 man -P cat -l "$scratch/prefix/share/man/man1/bksort.1.gz")
printf '%s\n' "$page" | sed -n 1,12p
grep -q 'EXIT STATUS' <<<"$page"
