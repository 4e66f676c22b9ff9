#!/usr/bin/env bash
# Configures and builds everything, tests and benchmarks included, into
# build/ (extra arguments go to cmake).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh full
jobs=$(nproc 2>/dev/null || echo 2)
# Named explicitly: scripts/run.sh leaves both off in the same build tree.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DORVANE2_BUILD_TESTS=ON -DORVANE2_BUILD_BENCH=ON "$@"
cmake --build build -j"$jobs"
