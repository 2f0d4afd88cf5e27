#!/usr/bin/env bash
# Runs one fuzz target under libFuzzer, by default for three minutes:
#   bash scripts/fuzz.sh coinboard_fuzz_packet              # 180 s
#   bash scripts/fuzz.sh coinboard_fuzz_packet 600 -jobs=4  # seconds, then libFuzzer options
#   bash scripts/fuzz.sh list                               # names of the targets
# Builds the target with clang in build-fuzz/ first. The corpus and any
# finding (crash-*, leak-*, timeout-*) are kept in build-fuzz/runs/<target>/;
# a finding is replayed with: build-fuzz/tests/<target> <file>
set -euo pipefail
cd "$(dirname "$0")/.."

target="${1:-list}"
if [ "$target" = "list" ]; then
    find tests -mindepth 2 -name 'fuzz_*.cpp' | sed -E 's|^tests/([^/]+)/(fuzz_[^.]+)\.cpp$|\1_\2|' | sort
    exit 0
fi

bash scripts/setup.sh

# clang and its fuzzer runtime are needed by this script only.
install() {
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing: $*"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}
command -v clang++ >/dev/null 2>&1 || install clang
runtime="libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"
dpkg-query -W -f='${Status}' "$runtime" 2>/dev/null | grep -q "install ok installed" || install "$runtime"

BUILD_DIR=build-fuzz
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCOFFREX_LIBFUZZER=ON >/dev/null

seconds="${2:-180}"
shift $(( $# < 2 ? $# : 2 ))

cmake --build "$BUILD_DIR" -j "$(nproc)" --target "$target"
run_dir="$BUILD_DIR/runs/$target"
mkdir -p "$run_dir/corpus"
cd "$run_dir"
exec "../../tests/$target" -max_total_time="$seconds" -artifact_prefix=./ "$@" corpus
