#!/usr/bin/env bash
# Builds the library and the host tool, then runs all three networks once.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
./build/orvane2-host "$@"
