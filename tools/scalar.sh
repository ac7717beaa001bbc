#!/usr/bin/env bash
# Builds the module with the scalar kernels only (KELDO_SCALAR_KERNELS: no vector path compiles, as on a
# processor without SSE2) and runs the test suite against that build, so that the portable path stays
# compiled and correct.
# Usage:
#   bash tools/scalar.sh [pytest arguments]     the whole test suite (or the tests named)
#   bash tools/scalar.sh --exec CMD [ARGS...]   the same build, running CMD instead of pytest
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
python="${PYTHON:-python3}"
build="${KELDO_SCALAR_BUILD:-$root/build/scalar}"

# shellcheck disable=SC2046
"$python" -m pip install -q cmake ninja $("$python" "$root/tools/extras.py" test)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELDO_SCALAR_KERNELS=ON \
  -DPython_EXECUTABLE="$(command -v "$python")" >/dev/null
cmake --build "$build"
cd "$root"
export PYTHONPATH="$build:$root/python"
if [ "${1:-}" = "--exec" ]; then
  shift
  exec "$@"
fi
exec "$python" -m pytest -q -p no:cacheprovider "$@"
