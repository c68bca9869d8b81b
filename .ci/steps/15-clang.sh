#!/usr/bin/env bash
# The same tree must build clean with clang as well; its tests run once more with that build.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build/clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBKSORT_WERROR=ON -DBKSORT_REQUIRE_TESTS=ON
cmake --build build/clang -j"$(nproc)"
ctest --test-dir build/clang -j8 --output-on-failure
