#!/usr/bin/env bash
# The fault suite once more on its own, for its closing figures (ctest has already run it case
# by case in the test workflow).
set -euo pipefail
cd "$(dirname "$0")/../.."
"${BKSORT_BUILD_DIR:-build/release}/tests/faults/faults_test" --gtest_brief=1
