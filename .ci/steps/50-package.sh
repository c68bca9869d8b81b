#!/usr/bin/env bash
# The Debian package, built from debian/ as a distribution builds it: source and binary
# packages made by dpkg-buildpackage in a clean copy of the tree and checked with lintian;
# made once more with -b from a copy in another place, byte for byte the same; its contents
# and debug symbols checked; then installed, and its autopkgtest run against it with the null
# runner (on this machine). The package is removed again unless it was installed before.
set -euo pipefail
cd "$(dirname "$0")/../.."
scratch=$(mktemp -d)
installed_before=$(dpkg-query -W -f='${Status}' bksort 2>/dev/null | grep -c "ok installed" || true)
cleanup() {
  if [ "$installed_before" = 0 ] && dpkg-query -W -f='${Status}' bksort 2>/dev/null | grep -q "ok installed"; then
    dpkg --purge bksort >/dev/null
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

version=$(dpkg-parsechangelog -S Version)
# What git tracks and what it would track, as they are in the work tree: no build output.
copy() {
  mkdir -p "$1"
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    tar --null -T - -cf - | tar -xf - -C "$1"
}
build() {  # DIRECTORY ARGUMENTS...: dpkg-buildpackage there, its log shown only on failure
  local dir=$1
  shift
  (cd "$dir" && dpkg-buildpackage -us -uc "$@") >"$dir.log" 2>&1 || { tail -60 "$dir.log"; exit 1; }
}

copy "$scratch/one/bksort-$version"
start=$SECONDS
build "$scratch/one/bksort-$version"
echo "dpkg-buildpackage -us -uc: $((SECONDS - start)) s"
out=$scratch/one
deb=$out/bksort_${version}_amd64.deb
dbgsym=$out/bksort-dbgsym_${version}_amd64.deb
ls "$out"

# The .changes names the source package and both binary packages: lintian checks them all.
lintian -I --fail-on error,warning "$out/bksort_${version}_amd64.changes" 2>&1 | tee "$scratch/lintian.log"
if grep -E '^[EW]: ' "$scratch/lintian.log" >/dev/null; then
  echo "lintian found errors or warnings" >&2
  exit 1
fi
echo "lintian: no errors, no warnings"

# The binary packages alone, from a copy at a longer path: the same bytes.
copy "$scratch/two/a/longer/path/bksort-$version"
start=$SECONDS
build "$scratch/two/a/longer/path/bksort-$version" -b
echo "dpkg-buildpackage -us -uc -b: $((SECONDS - start)) s"
cmp "$deb" "$scratch/two/a/longer/path/$(basename "$deb")"
cmp "$dbgsym" "$scratch/two/a/longer/path/$(basename "$dbgsym")"
echo "packages built twice in two places: byte for byte the same"

dpkg-deb -I "$deb"
test "$(dpkg-deb -f "$deb" Package)" = bksort
# The C library alone, as dpkg-shlibdeps finds it: the program needs no C++ runtime.
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" =~ ^libc6(\ \(\>=\ [0-9.]+\))?$ ]] || { echo "Depends: $depends" >&2; exit 1; }
# Exactly these files, and demo.sh executable; the README is compressed where it is large.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | sed 's/README\.md\.gz$/README.md/')
expected="-rwxr-xr-x ./usr/bin/bksort
-rw-r--r-- ./usr/share/bash-completion/completions/bksort
-rw-r--r-- ./usr/share/doc/bksort/README.md
-rw-r--r-- ./usr/share/doc/bksort/changelog.gz
-rw-r--r-- ./usr/share/doc/bksort/copyright
-rw-r--r-- ./usr/share/doc/bksort/examples/ADDR.DB
-rw-r--r-- ./usr/share/doc/bksort/examples/BOOKS.DB
-rwxr-xr-x ./usr/share/doc/bksort/examples/demo.sh
-rw-r--r-- ./usr/share/man/man1/bksort.1.gz"
if [ "$files" != "$expected" ]; then
  echo "the package holds other files than expected:" >&2
  diff <(echo "$expected") <(echo "$files") >&2 || true
  exit 1
fi
root=$scratch/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$dbgsym" "$root"
cmp "$root/usr/share/bash-completion/completions/bksort" completion/bksort.bash
cmp "$root/usr/share/doc/bksort/copyright" debian/copyright
# The manual page as the build makes it, dated by the changelog's entry, and the README's part
# for users.
made="$scratch/made"
mkdir "$made"
sed -e "s/@BKSORT_DATE@/$(date -u -d "@$(dpkg-parsechangelog -S Timestamp)" +%F)/" \
    -e "s/@PROJECT_VERSION@/$(dpkg-parsechangelog -S Version)/" man/bksort.1.in >"$made/bksort.1"
awk '/^## From source$/ { exit } { print }' README.md >"$made/README.md"
if [ -e "$root/usr/share/doc/bksort/README.md" ]; then
  cmp "$root/usr/share/doc/bksort/README.md" "$made/README.md"
  packed=
else
  packed=doc/bksort/README.md:$made/README.md
fi
for doc in man/man1/bksort.1:$made/bksort.1 doc/bksort/changelog:debian/changelog $packed; do
  packed=$root/usr/share/${doc%%:*}.gz
  gzip -dc "$packed" | cmp - "${doc#*:}"
  # Compressed with no name and no time stamp in it.
  test "$(od -An -tx1 -j3 -N5 "$packed" | tr -d ' ')" = 0000000000
done

# The shipped program is stripped; its debug file, found by its build ID as gdb and addr2line
# look for it, names the source line of the place a report gives.
file -b "$root/usr/bin/bksort" | grep -q ', stripped'
id=$(readelf -n "$root/usr/bin/bksort" | sed -n 's/.*Build ID: //p')
debug="$root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
needed=$(objdump -p "$root/usr/bin/bksort" | awk '$1 == "NEEDED" { print $2 }')
echo "NEEDED: $needed"
test "$needed" = libc.so.6

# Every compilation unit was built with -fcf-protection and -fstack-clash-protection, as its
# debug information records; what hardening-check makes of the program is checked once it is
# installed.
units=$(readelf --debug-dump=info "$debug" | grep -c 'DW_AT_producer.*GNU C++')
for flag in -fcf-protection -fstack-clash-protection; do
  test "$(readelf --debug-dump=info "$debug" | grep 'DW_AT_producer.*GNU C++' | grep -c -- "$flag")" = "$units"
done
echo "all $units compilation units with both protections"
mkdir "$scratch/fail"
(cd "$scratch/fail" && "$root/usr/bin/bksort" >/dev/null 2>&1) || true
report=$(head -c 14 "$scratch/fail/ERRORINF.\$\$\$")
line=$(addr2line -e "$debug" "0x${report:0:4}${report:10:4}")
echo "ERRORINF.\$\$\$ of a run without ADDR.DB: $report -> $line"
[[ "$line" =~ ^\./[a-z_]+/[a-z_]+\.cc:[1-9][0-9]*$ ]]

# Installed: man finds the page, and the autopkgtest passes against the installed program.
dpkg -i "$deb" >/dev/null
page=$(MANWIDTH=80 man -P cat bksort)
printf '%s\n' "$page" | sed -n 1,12p
grep -q 'EXIT STATUS' <<<"$page"
# hardening-check's report is the one docs/packaging.md shows, and fails on control flow only.
shown=$(awk '/^      \$ hardening-check \/usr\/bin\/bksort$/ { on = 1; next }
             on && /^      / { print substr($0, 7); next } on { exit }' docs/packaging.md)
status=0
report=$(hardening-check /usr/bin/bksort) || status=$?
if [ "$report" != "$shown" ] || [ "$status" != 1 ]; then
  echo "hardening-check ended with $status and reports other than docs/packaging.md shows:" >&2
  diff <(echo "$shown") <(echo "$report") >&2 || true
  exit 1
fi
hardening-check --nocfprotection /usr/bin/bksort >/dev/null
echo "hardening-check: as docs/packaging.md shows"
start=$SECONDS
autopkgtest -q -o "$scratch/autopkgtest" "$deb" "$out/bksort_$version.dsc" -- null >"$scratch/autopkgtest.log" 2>&1 ||
  { tail -60 "$scratch/autopkgtest.log"; exit 1; }
cat "$scratch/autopkgtest/summary"
echo "autopkgtest: $((SECONDS - start)) s"
