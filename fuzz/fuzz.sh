#!/bin/bash
# The libFuzzer targets in a clang build folder of their own.
#   fuzz.sh build BUILD_DIR                 configure (clang, QUORVANE_FUZZ), build, write the seeds
#   fuzz.sh run BUILD_DIR SECONDS [NAME..]  run each target (all by default) for SECONDS
# A run keeps what it finds in BUILD_DIR/corpus/NAME (grown from the seeds)
# and a failing input in BUILD_DIR/crashes/.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
mode="$1"
build="$2"

case "$mode" in
  build)
    cmake -S "$here/.." -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUORVANE_FUZZ=ON -DQUORVANE_BENCH=OFF >/dev/null
    cmake --build "$build" --target fuzz-targets -j "${FUZZ_JOBS:-4}"
    rm -rf "$build/seeds"
    /usr/bin/python3 "$here/write-seeds.py" "$build/seeds"
    ;;
  run)
    seconds="$3"
    shift 3
    names=("$@")
    if [ ${#names[@]} -eq 0 ]; then
      for src in "$here"/*-fuzz.cc; do names+=("$(basename "$src" .cc)"); done
    fi
    mkdir -p "$build/crashes"
    for name in "${names[@]}"; do
      corpus="$build/corpus/$name"
      mkdir -p "$corpus"
      echo "fuzz: $name for $seconds s"
      "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$build/crashes/$name-" "$corpus" "$build/seeds/${name%-fuzz}"
    done
    ;;
  *)
    echo "usage: fuzz.sh build BUILD_DIR | fuzz.sh run BUILD_DIR SECONDS [NAME...]" >&2
    exit 2
    ;;
esac
