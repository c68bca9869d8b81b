#!/usr/bin/env bash
# The program on other Debian architectures: cross-built with Debian's cross compilers for
# s390x (64-bit, big-endian) and armhf (32-bit, char unsigned), its unit tests run under
# qemu-user, and its behaviour on the example and benchmark books compared with the amd64
# build's: standard output, standard error, exit code and the four files, byte for byte.
# The unit tests that trace with strace or limit the address space skip under qemu with a
# message; the whole suite runs on i386 (natively) where CROSS_I386=1 is set.
#
# Usage: .ci/steps/60-cross.sh [ARCH...]   (by default s390x armhf)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(s390x armhf)
jobs=${CROSS_JOBS:-2}
unit_tests=(text_test containers_test runtime_test driver_test textfiles_test)

# The amd64 build the others are held to: the test step's, made here when it is missing.
native=$root/build/dev
if [ ! -x "$native/driver/bksort" ] || [ ! -x "$native/bench/generate" ]; then
  cmake --preset dev >/dev/null
  cmake --build "$native" -j"$jobs" --target bksort generate >/dev/null
fi

# A 32-bit guest under qemu reads ext4 directories badly (their 64-bit cookies), so scratch
# directories are on tmpfs. The tests' own scratch directories are made in it, and the tests
# that run the program as another user (nobody) must be able to enter it.
scratch=$(mktemp -d /dev/shm/bksort-cross.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
chmod 0711 "$scratch"

# The books: the examples, each kind of the benchmark's generator, a book one line too long,
# and a pair whose BOOKS.DB is missing (a fatal error after ADDR.DB is sorted).
books=$scratch/books
mkdir -p "$books/examples"
cp examples/ADDR.DB examples/BOOKS.DB "$books/examples/"
for set in "realistic 2000 1" "small 3 2" "differ-early 300 3" "equal-1024 300 4" "realistic 16374 5"; do
  read -r kind lines seed <<<"$set"
  mkdir "$books/$kind-$lines"
  "$native/bench/generate" "$kind" "$lines" "$seed" "$books/$kind-$lines"
done
mkdir "$books/no-books"
cp examples/ADDR.DB "$books/no-books/"

# Runs one program on a copy of one set of books with one word and records what came of it:
# the outputs, the exit code, every file left behind. The report file's first line names a
# place in the program, which differs between machines: only its error number is kept.
run() {  # OUT PROGRAM... : runs in OUT/dir, on the books in $set, with $word
  local out=$1
  shift
  mkdir -p "$out/dir"
  cp "$set"/* "$out/dir/"
  local status=0
  (cd "$out/dir" && "$@" $word >"$out/stdout" 2>"$out/stderr") || status=$?
  echo "$status" >"$out/status"
  if [ -e "$out/dir/ERRORINF.\$\$\$" ]; then
    head -c 19 "$out/dir/ERRORINF.\$\$\$" | tail -c 4 >"$out/report"
    rm "$out/dir/ERRORINF.\$\$\$"
  fi
}

differences=0
for arch in "${arches[@]}"; do
  build=$root/build/cross-$arch
  start=$SECONDS
  cmake --preset dev -B "$build" --toolchain "$root/cmake/toolchains/$arch.cmake" -DBKSORT_BENCH=ON >/dev/null
  cmake --build "$build" -j"$jobs" --target bksort fatal_probe textfiles_probe "${unit_tests[@]}" >/dev/null
  emulator=$(sed -n 's/^set(BKSORT_CROSS_EMULATOR \(.*\))$/\1/p' "cmake/toolchains/$arch.cmake")
  echo "$arch: built in $((SECONDS - start)) s, run under ${emulator:-the machine itself}"

  start=$SECONDS
  for test in "${unit_tests[@]}"; do
    program=$build/${test%_test}/$test
    (cd "$scratch" && TMPDIR=$scratch $emulator "$program" --gtest_brief=1) >"$scratch/$test.log" 2>&1 ||
      { cat "$scratch/$test.log"; echo "$arch: $test failed" >&2; exit 1; }
    grep -E '^\[  (PASSED|SKIPPED) ' "$scratch/$test.log" | sed "s/^/$arch $test: /"
  done
  echo "$arch: unit tests in $((SECONDS - start)) s"

  start=$SECONDS
  runs=0
  for set in "$books"/*; do
    for word in "" email alias name NAME emails --help --version; do
      case_dir=$scratch/case
      rm -rf "$case_dir"
      run "$case_dir/amd64" "$native/driver/bksort"
      run "$case_dir/$arch" $emulator "$build/driver/bksort"
      runs=$((runs + 1))
      if ! diff -r "$case_dir/amd64" "$case_dir/$arch" >"$scratch/diff" 2>&1; then
        echo "$arch differs from amd64 on $(basename "$set") with word '${word}':" >&2
        head -n 20 "$scratch/diff" >&2
        differences=$((differences + 1))
      fi
    done
  done
  echo "$arch: $runs runs on $(ls "$books" | wc -l) sets of books compared with amd64 in $((SECONDS - start)) s"
done

# The whole suite on i386, natively: the fault suite reads the system calls of a 32-bit
# process there.
if [ "${CROSS_I386:-0}" = 1 ]; then
  build=$root/build/cross-i386
  start=$SECONDS
  cmake --preset dev -B "$build" --toolchain "$root/cmake/toolchains/i386.cmake" >/dev/null
  cmake --build "$build" -j"$jobs" >/dev/null
  ctest --test-dir "$build" -j"$jobs" --output-on-failure >"$scratch/i386.log" 2>&1 ||
    { tail -n 60 "$scratch/i386.log"; exit 1; }
  grep 'tests passed' "$scratch/i386.log"
  echo "i386: whole suite in $((SECONDS - start)) s"
fi

if [ "$differences" -gt 0 ]; then
  echo "$differences runs differ from amd64" >&2
  exit 1
fi
echo "every run on every architecture as on amd64"
