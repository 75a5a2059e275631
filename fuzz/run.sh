#!/usr/bin/env bash
# Builds fuzz targets with clang 14, AddressSanitizer and UndefinedBehaviorSanitizer, and runs
# each for SECONDS (default 60) on a scratch copy of its checked-in seed corpus:
#   fuzz/run.sh [SECONDS] [TARGET...]      TARGET: decoder_fuzz (default), timestamp_fuzz,
#                                          connection_fuzz
# decoder_fuzz seeds from fuzz/corpus/, the others from fuzz/<name>_corpus/. Exits non-zero on
# any finding (crash, leak, timeout, memory limit). Installs nothing: scripts/setup.sh --fuzz
# does.
set -euo pipefail
seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(decoder_fuzz)
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCHAT_FUZZ=ON -DCHAT_TESTS=OFF -DCHAT_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}" -j "$(nproc)"

for target in "${targets[@]}"; do
  seeds="$root/fuzz/${target%_fuzz}_corpus"
  [ "$target" != decoder_fuzz ] || seeds="$root/fuzz/corpus"
  work="$build/corpus-work/$target"
  rm -rf "$work"
  mkdir -p "$work"
  cp "$seeds"/* "$work"/
  echo "== $target: ${seconds} s"
  "$build/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=25 \
    -print_final_stats=1 -artifact_prefix="$build/$target-" "$work"
done
