#!/usr/bin/env bash
# Builds the stream decoder's fuzz target with clang 14, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs it for SECONDS (default 60) on a scratch copy of the
# checked-in seed corpus. Exits non-zero on any finding (crash, leak, timeout, memory limit).
# Installs nothing: scripts/setup.sh --fuzz does.
set -euo pipefail
seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCHAT_FUZZ=ON -DCHAT_TESTS=OFF -DCHAT_BENCH=OFF >/dev/null
cmake --build "$build" --target decoder_fuzz -j "$(nproc)"

work="$build/corpus-work"
rm -rf "$work"
mkdir -p "$work"
cp "$root"/fuzz/corpus/* "$work"/

"$build/fuzz/decoder_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=25 \
  -print_final_stats=1 -artifact_prefix="$build/" "$work"
