#!/usr/bin/env bash
# Builds every benchmark in build/ and runs them one after another. They run
# on the build disk: file timings on a memory file system would say nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOFFREX_BENCH=ON >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

status=0
for benchmark in bench/*.cpp; do
    name="$(basename "$benchmark" .cpp)"
    echo "== $name"
    "build/bench/$name" || status=1
done
exit $status
