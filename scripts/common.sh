# Shared by scripts/run and scripts/test: install what is missing, configure, build.
# BUILD_DIR, BUILD_TYPE, SANITIZE and BUILD_TARGETS may be set by the caller.
#   SANITIZE: OFF, ON (AddressSanitizer + UndefinedBehaviorSanitizer) or thread (ThreadSanitizer).
#   BUILD_TARGETS: build only these targets (space-separated), e.g. "runtime_tests shell_tests".
#   DEBUG_INFO: full (default), lines or none.
#   OPTIMIZE: 2 (default) or 1, the -O level of RelWithDebInfo builds.
#   TEST_OPTIMIZE: 1 (default), 0 or 2, the -O level of the test binaries' own units there.
#   DEPS: the package lists of scripts/install-deps to install (default all).
#   TESTS: ON (default) builds the tests and their tools; OFF the program alone.
#   JOBS: how many compile (and, for scripts/test, test) jobs run at once (default: every CPU).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-"$ROOT/build"}
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
SANITIZE=${SANITIZE:-OFF}
BUILD_TARGETS=${BUILD_TARGETS:-}
DEBUG_INFO=${DEBUG_INFO:-full}
OPTIMIZE=${OPTIMIZE:-2}
TEST_OPTIMIZE=${TEST_OPTIMIZE:-1}
DEPS=${DEPS:-all}
TESTS=${TESTS:-ON}
JOBS=${JOBS:-$(nproc)}
WERROR=${WERROR:-$([ -n "${CI:-}" ] && echo ON || echo OFF)}

case "$SANITIZE" in
  thread) ASAN=OFF TSAN=ON ;;
  ON | OFF) ASAN=$SANITIZE TSAN=OFF ;;
  *) echo "SANITIZE must be OFF, ON or thread, not '$SANITIZE'" >&2; exit 2 ;;
esac

# shellcheck disable=SC2086  # DEPS is a list of words
"$ROOT/scripts/install-deps" --check $DEPS || "$ROOT/scripts/install-deps" $DEPS

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE="$BUILD_TYPE" \
  -DVORNA_SANITIZE="$ASAN" \
  -DVORNA_TSAN="$TSAN" \
  -DVORNA_WERROR="$WERROR" \
  -DVORNA_TESTS="$TESTS" \
  -DVORNA_DEBUG_INFO="$DEBUG_INFO" \
  -DVORNA_OPTIMIZE="$OPTIMIZE" \
  -DVORNA_TEST_OPTIMIZE="$TEST_OPTIMIZE" >/dev/null
targets=()
for t in $BUILD_TARGETS; do targets+=(--target "$t"); done
cmake --build "$BUILD_DIR" --parallel "$JOBS" "${targets[@]}"
