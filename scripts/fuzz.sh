#!/usr/bin/env bash
# Builds one fuzz target with clang and libFuzzer (ASan + UBSan) and runs it
# for a given time.
#
#   scripts/fuzz.sh TARGET [SECONDS] [libFuzzer options...]
#   scripts/fuzz.sh list
#   scripts/fuzz.sh build        (every target, e.g. before several runs at once)
#
# TARGET is a file name of fuzz/ without .cpp (request_message, json, ...).
# The committed corpus fuzz/corpus/TARGET is read, never written: inputs that
# reach new code go to fuzz-out/TARGET/corpus, crashes, leaks, timeouts and
# out-of-memory inputs to fuzz-out/TARGET/findings. Installs clang-16 and
# libFuzzer when they are missing (they are not needed by the normal build).
#
#   OSTREL_FUZZ_BUILD_DIR  build directory (default build-fuzz/)
#   OSTREL_FUZZ_OUT        output directory (default fuzz-out/)
#   OSTREL_FUZZ_SKIP_BUILD 1: run what is built (runs at once share one build)
#   OSTREL_JOBS            build jobs (default: one per core)
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${OSTREL_FUZZ_BUILD_DIR:-$REPO/build-fuzz}
OUT=${OSTREL_FUZZ_OUT:-$REPO/fuzz-out}
JOBS=${OSTREL_JOBS:-$(nproc)}

targets() { sed -n 's/^ostrel_fuzz_target(\([a-z0-9_]*\).*/\1/p' "$REPO/fuzz/CMakeLists.txt"; }

if [ $# -lt 1 ] || [ "$1" = -h ] || [ "$1" = --help ]; then
  sed -n '2,19p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
  exit 2
fi
if [ "$1" = list ]; then
  targets
  exit 0
fi
TARGET=$1
SECONDS_TO_RUN=${2:-60}
shift $(($# >= 2 ? 2 : 1))
if [ "$TARGET" != build ] && ! targets | grep -qx "$TARGET"; then
  echo "fuzz.sh: no target '$TARGET'; the targets are:" >&2
  targets >&2
  exit 2
fi

# clang, its sanitizer runtimes and libFuzzer only for fuzzing: installed
# here, not by install.sh.
missing=()
for pkg in clang-16 libclang-rt-16-dev libfuzzer-16-dev; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
  echo "fuzz.sh: installing ${missing[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [ "${OSTREL_FUZZ_SKIP_BUILD:-0}" != 1 ]; then
  "$REPO/scripts/install.sh" >/dev/null
  CC=clang-16 CXX=clang++-16 cmake -S "$REPO" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOSTREL_FUZZ=ON -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF >/dev/null
  if [ "$TARGET" = build ]; then
    mapfile -t all < <(targets | sed 's/^/fuzz_/')
    cmake --build "$BUILD_DIR" -j "$JOBS" -- "${all[@]}"
    exit 0
  fi
  cmake --build "$BUILD_DIR" -j "$JOBS" -- "fuzz_$TARGET"
fi
if [ "$TARGET" = build ]; then exit 0; fi

mkdir -p "$OUT/$TARGET/corpus" "$OUT/$TARGET/findings"
dict=()
if [ -f "$REPO/fuzz/dict/$TARGET.dict" ]; then dict=(-dict="$REPO/fuzz/dict/$TARGET.dict"); fi

echo "fuzz.sh: running $TARGET for ${SECONDS_TO_RUN}s; log in $OUT/$TARGET/fuzz.log"
set +e
"$BUILD_DIR/fuzz/fuzz_$TARGET" -max_total_time="$SECONDS_TO_RUN" -rss_limit_mb=2048 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$OUT/$TARGET/findings/" "${dict[@]}" "$@" \
  "$OUT/$TARGET/corpus" "$REPO/fuzz/corpus/$TARGET" 2>&1 | tee "$OUT/$TARGET/fuzz.log"
rc=${PIPESTATUS[0]}
set -e

found=$(find "$OUT/$TARGET/findings" -type f | wc -l)
echo "fuzz.sh: $TARGET ended with status $rc; $found finding(s) in $OUT/$TARGET/findings"
if [ "$found" -gt 0 ]; then
  cat <<MSG
To look at a finding:     $BUILD_DIR/fuzz/fuzz_$TARGET <finding file>
Once it is mended, keep it as a regression seed:
  cp <finding file> $REPO/fuzz/corpus/$TARGET/<what-it-shows>
  (the fuzz_${TARGET}_corpus test then replays it in every test run)
MSG
fi
exit "$rc"
