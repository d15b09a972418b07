# Shared by scripts/run and scripts/test: install what is missing, configure, build.
# BUILD_DIR, BUILD_TYPE and SANITIZE may be set by the caller.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-"$ROOT/build"}
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
SANITIZE=${SANITIZE:-OFF}
WERROR=${WERROR:-$([ -n "${CI:-}" ] && echo ON || echo OFF)}

"$ROOT/scripts/install-deps" --check || "$ROOT/scripts/install-deps"

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE="$BUILD_TYPE" \
  -DVORNA_SANITIZE="$SANITIZE" \
  -DVORNA_WERROR="$WERROR" >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
