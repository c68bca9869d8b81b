#!/usr/bin/env bash
# The house style of the C++ sources git tracks (.clang-format): checked, or with -i applied.
#   .ci/steps/05-format.sh      fails, naming each place, where a source differs from the style
#   .ci/steps/05-format.sh -i   rewrites the sources in the style
set -euo pipefail
cd "$(dirname "$0")/../.."
format="${CLANG_FORMAT:-clang-format-14}"
mapfile -t sources < <(git ls-files '*.cc' '*.h' '*.inc')
if [ "${1:-}" = -i ]; then
  "$format" -i "${sources[@]}"
else
  "$format" --dry-run -Werror "${sources[@]}"
  echo "clang-format: ${#sources[@]} sources in the house style"
fi
