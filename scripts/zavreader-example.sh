#!/usr/bin/env bash
# Builds zavreader and extracts the bundled example archive into ./example-out.
# Installs only what building and running the reader needs (a C++ compiler,
# CMake and zlib); scripts/setup.sh installs the test and benchmark tools.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh g++ cmake make zlib1g-dev
cmake -S . -B build/example -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF >/dev/null
cmake --build build/example -j "$(nproc)" --target zavreader
mkdir -p example-out
./build/example/zavreader --overwrite --passphrase "example passphrase" examples/example.zav example-out
echo "extracted into $(pwd)/example-out:"
find example-out -mindepth 1 | sort
