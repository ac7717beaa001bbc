#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer and runs the
# test suite against that build. Python's own allocations are not checked for leaks.
# Usage: bash tools/sanitize.sh [pytest arguments]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELDO_ASAN_BUILD:-$root/build/asan}"
python="${PYTHON:-python3}"
"$python" -m pip install -q cmake ninja pytest numpy hypothesis
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELDO_SANITIZE=ON \
  -DPython_EXECUTABLE="$(command -v "$python")" >/dev/null
cmake --build "$build"
preload="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
cd "$root"
LD_PRELOAD="$preload" \
ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
PYTHONPATH="$build:$root/python" "$python" -m pytest -q -p no:cacheprovider "$@"
