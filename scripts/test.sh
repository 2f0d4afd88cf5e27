#!/usr/bin/env bash
# Builds the project and runs every test.
#   SANITIZE=address  AddressSanitizer + UndefinedBehaviorSanitizer
#   SANITIZE=thread   ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

SANITIZE="${SANITIZE:-}"
BUILD_DIR="build${SANITIZE:+-$SANITIZE}"
JOBS="$(nproc)"
if [ "$SANITIZE" = "thread" ]; then
    export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"
fi

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOFFREX_SANITIZE="$SANITIZE" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
cd "$BUILD_DIR"
ctest --output-on-failure -j "$JOBS" --timeout 300
