#!/usr/bin/env bash
# The fault suite once more on its own, for its closing figures (ctest has already run it case
# by case in the test workflow).
set -euo pipefail
cd "$(dirname "$0")/../.."
# Both tests of each system call print how often a complete run makes it; the table is shown
# once.
"${BKSORT_BUILD_DIR:-build/dev}/tests/faults/faults_test" --gtest_brief=1 |
  awk '!/ calls in a complete run$/ || !seen[$0]++'
