#!/usr/bin/env bash
# Builds Brantlow and serves the tftproot folder of this checkout on port 6969:
# in a window when a display is there, headless otherwise. Extra arguments go
# to brantlow (see ./run-server.sh --help).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh run
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRANTLOW_TESTS=OFF >/dev/null
cmake --build build/release --target brantlow
mkdir -p tftproot
exec build/release/app/brantlow --port 6969 --root "$PWD/tftproot" "$@"
