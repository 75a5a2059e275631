#!/usr/bin/env bash
# Installs what the project needs beyond a stock Debian 12 build machine. Safe to run again.
set -euo pipefail

need=()
[ -f /usr/include/asio.hpp ] || need+=(libasio-dev)
[ -f /usr/include/liburing.h ] || need+=(liburing-dev)
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
[ -d /usr/include/gtest ] || need+=(libgtest-dev libgmock-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
# chat-web, the browser gateway, is built on Boost's HTTP and WebSocket headers.
[ -f /usr/include/boost/beast.hpp ] || need+=(libboost-dev)
# The Python client's tests run with Debian's python3 and its pytest.
/usr/bin/python3 -c 'import pytest' 2>/dev/null || need+=(python3-pytest)
[ -f /usr/include/editline/readline.h ] || need+=(libedit-dev)
command -v tmux >/dev/null || need+=(tmux)
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
# The manual pages are written for scdoc, which turns them into roff.
command -v scdoc >/dev/null || need+=(scdoc)
# The TypeScript client and the page (clients/typescript) need node 20 or later and npm.
command -v node >/dev/null || need+=(nodejs)
command -v npm >/dev/null || need+=(npm)
# --test (or --fuzz): what only the test suite needs. The browser tests run Debian's chromium,
# with fonts for Latin, CJK and emoji text; fuzzing and the sanitizers need clang, the format
# check clang-format, the package tests lintian.
if [ "${1:-}" = --test ] || [ "${1:-}" = --fuzz ]; then
  command -v chromium >/dev/null || need+=(chromium)
  [ -f /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf ] || need+=(fonts-dejavu-core)
  [ -f /usr/share/fonts/truetype/noto/NotoColorEmoji.ttf ] || need+=(fonts-noto-color-emoji)
  [ -f /usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf ] || need+=(fonts-droid-fallback)
  command -v clang++-14 >/dev/null || need+=(clang-14)
  command -v clang-format-14 >/dev/null || need+=(clang-format-14)
  # The package tests check the .deb packages with Debian's lintian.
  command -v lintian >/dev/null || need+=(lintian)
  ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
    need+=(libclang-rt-14-dev)
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${need[@]}" >/dev/null
fi

# The TypeScript package's npm dependencies, exactly as locked; browser downloads stay off (the
# tests use Debian's chromium). Skipped when node_modules already matches the lock file.
ts="$(cd "$(dirname "$0")/.." && pwd)/clients/typescript"
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  # Debian 12's own nodejs is 18; node 20 comes as a package of the npm registry, into
  # /usr/local, which comes first on PATH.
  echo "setup: node $(node --version) is too old for $ts; installing node 20 with npm"
  "${sudo_cmd[@]}" npm install -g --no-audit --no-fund --loglevel=error node@20
  hash -r
  node_major=$(node -p 'process.versions.node.split(".")[0]')
  if [ "$node_major" -lt 20 ]; then
    echo "setup: node $(node --version) is still first on PATH; $ts needs 20 or later" >&2
    exit 1
  fi
fi
if ! cmp -s "$ts/package-lock.json" "$ts/node_modules/.chat-room-lock"; then
  echo "setup: npm ci in $ts"
  (cd "$ts" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  cp "$ts/package-lock.json" "$ts/node_modules/.chat-room-lock"
fi
