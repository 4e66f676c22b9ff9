#!/usr/bin/env bash
# Builds the library and the host tool only (no test or benchmark
# dependencies), then runs all three networks once.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh run
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DORVANE2_BUILD_TESTS=OFF -DORVANE2_BUILD_BENCH=OFF
cmake --build build -j"$jobs" --target orvane2-host
./build/orvane2-host "$@"
