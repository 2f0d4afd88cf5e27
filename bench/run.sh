#!/usr/bin/env bash
# Builds every benchmark in build/ and runs them one after another. They run
# on the build disk: file timings on a memory file system would say nothing.
#
#   bench/run.sh                  every benchmark
#   bench/run.sh NAME [ARGS...]   one of them, with its arguments; for
#                                 example "service restart" for the restart
#                                 to the first status/get answered only
#
# The exit status is not 0 when a benchmark failed or could not measure one
# of its figures.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOFFREX_BENCH=ON >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

if [ $# -gt 0 ]; then
    name="$1"
    shift
    echo "== $name"
    exec "build/bench/$name" "$@"
fi

status=0
for benchmark in bench/*.cpp; do
    name="$(basename "$benchmark" .cpp)"
    echo "== $name"
    "build/bench/$name" || status=1
done
exit $status
