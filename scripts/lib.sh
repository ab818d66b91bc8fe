# Shared by the scripts: paths and the one build configuration.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${GYM_BUILD_DIR:-$ROOT/build}"
JOBS="${GYM_JOBS:-$(nproc)}"

configure_and_build() {
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja "$@"
  elif [ $# -gt 0 ]; then
    cmake "$BUILD_DIR" "$@"
  fi
  cmake --build "$BUILD_DIR" -j "$JOBS"
}
