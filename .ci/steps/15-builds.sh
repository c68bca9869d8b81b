#!/usr/bin/env bash
# The tool built as users and packagers build it, without a preset, and its tests: plain CMake
# with the Release type and clang, warnings as errors (the tree must build clean with clang
# too); and Debian's way, with g++, the type None and the flags of dpkg-buildflags, as
# debian/rules builds it but with the tests, which the package build leaves out, and no
# warnings made errors. The second build is made while the first one's tests run.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build/clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
  -DBKSORT_WERROR=ON -DBKSORT_REQUIRE_TESTS=ON
cmake --build build/clang -j"$(nproc)"
# The clang build's tests run while the Debian build is made.
ctest --test-dir build/clang -j8 --output-on-failure >build/clang/ctest.log 2>&1 &
tests=$!
(
  eval "$(dpkg-buildflags --export=sh)"
  cmake -S . -B build/debian -DCMAKE_BUILD_TYPE=None -DBKSORT_REQUIRE_TESTS=ON
  cmake --build build/debian -j"$(nproc)"
)
status=0
wait "$tests" || status=$?
echo "-- clang Release:"
tail -n 40 build/clang/ctest.log
echo "-- Debian's flags:"
ctest --test-dir build/debian -j8 --output-on-failure || status=$?
exit "$status"
