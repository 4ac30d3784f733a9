# What the bench/*/run.sh scripts share. Source it after setting ROOT and
# BUILD_DIR:  . "$ROOT/bench/lib.sh"

# Configures BUILD_DIR when it has never been configured.
bench_configure() {
  if [ ! -f "$BUILD_DIR/build.ninja" ] && [ ! -f "$BUILD_DIR/Makefile" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
}

# Builds the targets quietly into ${TMPDIR:-/tmp}/NAME-build.log; when the
# build fails, prints that log and exits.
bench_build() {  # NAME TARGET...
  local log="${TMPDIR:-/tmp}/$1-build.log"
  shift
  if ! cmake --build "$BUILD_DIR" --target "$@" >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
  fi
}

# A TCP port on 127.0.0.1 that was free a moment ago (the system picks it).
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# WORK, a directory removed at exit; a velmora whose process id is in PID
# then is interrupted and awaited first.
bench_work_dir() {
  WORK="$(mktemp -d)"
  PID=""
  trap bench_cleanup EXIT
}
bench_cleanup() {
  if [ -n "$PID" ]; then kill -INT "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
