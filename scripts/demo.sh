#!/usr/bin/env bash
# The main job: builds the library and the command-line host, then runs the
# host against the library with the debug log switched on.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ferlo_ensure_packages
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERLO_TESTS=OFF >/dev/null
ninja -C build/release ferlo ferlo32e
build/release/bin/ferlo selftest "${1:-5}"
