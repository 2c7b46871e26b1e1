#!/bin/bash
# Builds and runs every benchmark of a build folder in turn (default: build).
# A Release build gives the figures worth quoting:
#   make bench CONFIG=Release BUILD=build-release
set -euo pipefail
build="${1:-build}"
cmake --build "$build" -j "${JOBS:-3}"
for bench in "$build"/bench/*-bench; do
  echo "== $(basename "$bench")"
  "$bench" --benchmark_counters_tabular=true
done
