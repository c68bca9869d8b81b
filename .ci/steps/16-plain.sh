#!/usr/bin/env bash
# The tool built as users and packagers build it, without a preset: plain CMake with the
# Release type, and Debian's way, with the type None and the flags of dpkg-buildflags, as
# debian/rules builds it but with the tests, which the package build leaves out. Neither
# turns warnings into errors; both must build and pass the tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=Release
cmake --build build/plain -j8
ctest --test-dir build/plain -j8 --output-on-failure

(
  eval "$(dpkg-buildflags --export=sh)"
  cmake -S . -B build/debian -DCMAKE_BUILD_TYPE=None
  cmake --build build/debian -j8
)
ctest --test-dir build/debian -j8 --output-on-failure
