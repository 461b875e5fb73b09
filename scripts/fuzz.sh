#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan) in a
# build tree of their own and runs each of them, all at once, for SECONDS
# (default 20). Fails when a target finds a crash, a hang or a broken
# expectation; the input that caused it is kept in the tree's artifacts folder.
# With `seeds` in place of SECONDS, each target runs once over each of its seeds
# and nothing more: the seeds hold the inputs of faults found before.
#
#   scripts/fuzz.sh [SECONDS | seeds]
#   VELMORA_FUZZ_BUILD_DIR=DIR   the clang build tree (default: build-fuzzers at the top)
#   VELMORA_DEPS_CACHE=DIR       where the downloaded dependency packages are kept
#
# The corpus each target grows is kept in the tree, so later runs go on from it.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_PER_TARGET="${1:-20}"
BUILD="${VELMORA_FUZZ_BUILD_DIR:-$ROOT/build-fuzzers}"
TARGETS=(fuzz_master_answer fuzz_punch fuzz_master_input fuzz_stream_receiver fuzz_stream_sender fuzz_utp)
MAX_LEN=4096          # bytes per input; the datagram targets may reach a whole UDP payload
MAX_LEN_DATAGRAM=65536
INPUT_TIMEOUT=10      # seconds one input may take before it counts as a hang

SEEDS_ONLY=0
case "$SECONDS_PER_TARGET" in
  seeds) SEEDS_ONLY=1 ;;
  ''|*[!0-9]*) echo "usage: $0 [SECONDS | seeds]" >&2; exit 2 ;;
esac

for tool in clang clang++ cmake ninja; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
RUNTIME="$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null || true)"
if [ ! -f "$RUNTIME" ] && ! ls "$(clang++ -print-resource-dir)"/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "fuzz: libFuzzer's runtime is missing (package libclang-rt-14-dev)" >&2
  exit 1
fi

DEPS=()
[ -n "${VELMORA_DEPS_CACHE:-}" ] && DEPS=(-DVELMORA_DEPS_CACHE="$VELMORA_DEPS_CACHE")
mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_FUZZ=ON -DVELMORA_BUILD_TESTS=OFF "${DEPS[@]}" >"$BUILD/configure.log" 2>&1 \
  || { cat "$BUILD/configure.log" >&2; exit 1; }
cmake --build "$BUILD" --target velmora_fuzzers

OUT="$BUILD/fuzz/run"
SEEDS="$OUT/seeds"
rm -rf "$SEEDS" "$OUT/tmp"
mkdir -p "$SEEDS" "$OUT/tmp"
"$BUILD/fuzz/fuzz_seeds" "$SEEDS"

if [ "$SEEDS_ONLY" = 1 ]; then
  failed=0
  for t in "${TARGETS[@]}"; do
    mkdir -p "$OUT/artifacts/$t"
    if TMPDIR="$OUT/tmp" "$BUILD/fuzz/$t" -timeout="$INPUT_TIMEOUT" -close_fd_mask=1 \
         -artifact_prefix="$OUT/artifacts/$t/" "$SEEDS/$t"/* >"$OUT/$t.seeds.log" 2>&1; then
      echo "fuzz: $t ok: $(grep -c '^Executed ' "$OUT/$t.seeds.log") seeds"
    else
      failed=1
      echo "fuzz: $t FAILED on a seed; its log ($OUT/$t.seeds.log) ends:" >&2
      tail -n 40 "$OUT/$t.seeds.log" >&2
    fi
  done
  rm -rf "$OUT/tmp"
  exit "$failed"
fi

pids=()
for t in "${TARGETS[@]}"; do
  mkdir -p "$OUT/corpus/$t" "$OUT/artifacts/$t"
  len=$MAX_LEN
  case "$t" in fuzz_master_answer|fuzz_punch) len=$MAX_LEN_DATAGRAM ;; esac
  # Standard output is closed: the master server prints every pairing there.
  TMPDIR="$OUT/tmp" "$BUILD/fuzz/$t" \
    -max_total_time="$SECONDS_PER_TARGET" -max_len="$len" -timeout="$INPUT_TIMEOUT" \
    -print_final_stats=1 -close_fd_mask=1 \
    -artifact_prefix="$OUT/artifacts/$t/" \
    "$OUT/corpus/$t" "$SEEDS/$t" >"$OUT/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!TARGETS[@]}"; do
  t="${TARGETS[$i]}"
  if wait "${pids[$i]}"; then
    done_line="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$OUT/$t.log" | tail -1 || true)"
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$OUT/$t.log" | tail -1)"
    echo "fuzz: $t ok: ${runs:-?} runs; ${done_line:-no summary}"
  else
    failed=1
    echo "fuzz: $t FAILED; its log ($OUT/$t.log) ends:" >&2
    tail -n 40 "$OUT/$t.log" >&2
    ls "$OUT/artifacts/$t" >&2 || true
  fi
done
rm -rf "$OUT/tmp"
exit "$failed"
