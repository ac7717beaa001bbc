#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer and runs the test suite against
# that build, failing on any report. Python's own allocations are not checked for leaks; every Python
# object is allocated on its own by malloc, so that a read past its end is reported.
# Usage:
#   bash tools/sanitize.sh [pytest arguments]        gcc build, the whole test suite (or the tests named)
#   bash tools/sanitize.sh --exec CMD [ARGS...]      the same build, running CMD instead of pytest
#   bash tools/sanitize.sh --fuzzer [--exec CMD...]  clang build with libFuzzer coverage counters, run under
#                                                    atheris's sanitizer runtime (for tools/fuzz.py)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
python="${PYTHON:-python3}"
fuzzer=0
if [ "${1:-}" = "--fuzzer" ]; then
  fuzzer=1
  shift
fi

# The packages of the named extras of pyproject.toml, without building the project itself.
extras() { "$python" "$root/tools/extras.py" "$@"; }

# shellcheck disable=SC2046
"$python" -m pip install -q cmake ninja $(extras test)
if [ "$fuzzer" = 1 ]; then
  # shellcheck disable=SC2046
  "$python" -m pip install -q $(extras fuzz)
  cxx="${CXX:-$(command -v clang++ || ls /usr/bin/clang++-[0-9]* 2>/dev/null | sort -V | tail -1 || true)}"
  if [ -z "$cxx" ]; then
    echo "the fuzzer build needs clang++ (Debian: apt-get install clang)" >&2
    exit 1
  fi
  build="${KELDO_FUZZ_BUILD:-$root/build/asan-fuzz}"
  # atheris's runtime carries ASan, UBSan's C handlers and libFuzzer; the C++-only checks (vptr, function)
  # need a runtime it lacks.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize=vptr,function -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
    -DPython_EXECUTABLE="$(command -v "$python")" >/dev/null
  preload="$("$python" -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so"
else
  build="${KELDO_ASAN_BUILD:-$root/build/asan}"
  # The baseline's SIMD paths only, so that the suite runs them too; the fuzzer build and every other
  # build take the paths chosen for the processor.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELDO_SANITIZE=ON -DKELDO_BASELINE_SIMD=ON \
    -DPython_EXECUTABLE="$(command -v "$python")" >/dev/null
  preload="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
fi
cmake --build "$build"
cd "$root"
export LD_PRELOAD="$preload"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
# Without it the host serves every object under 512 bytes from arenas of its own, which the address
# sanitizer sees as one valid block: a read past the end of a short str or bytes would go unseen.
export PYTHONMALLOC=malloc
export PYTHONPATH="$build:$root/python"
if [ "${1:-}" = "--exec" ]; then
  shift
  exec "$@"
fi
exec "$python" -m pytest -q -p no:cacheprovider "$@"
