#!/bin/bash
# Builds the front end from ui/ into dist/. Installs the pinned npm packages
# through scripts/npm-ci.sh and rebuilds only when a source changed.
# Idempotent; a re-run with nothing changed does no npm work at all. The node
# and npm are those scripts/pick-node.sh chooses for BUILD_DIR.
# usage: build-ui.sh [BUILD_DIR] (default build/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(mkdir -p "${1:-$root/build}" && cd "${1:-$root/build}" && pwd)"
ui="$root/ui"
cd "$ui"

bash "$root/scripts/npm-ci.sh" "$ui" "$build"
node_bin="$(bash "$root/scripts/pick-node.sh" "$build")"
if [ -n "$node_bin" ]; then PATH="$node_bin:$PATH"; fi
lock_sum="$(cat node_modules/.quorvane-lock)"

# Everything the build reads, apart from the installed packages (covered above)
# and the test harness.
sources_sum="$(
  find . \( -path ./node_modules -o -path ./.harness-dist -o -path ./.screenshots -o -path ./e2e \) -prune \
    -o -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
)"
build_stamp="node_modules/.quorvane-build"
if [ -f "$root/dist/index.html" ] && [ -f "$build_stamp" ] && [ "$(cat "$build_stamp")" = "$sources_sum:$lock_sum" ]; then
  exit 0
fi
echo "build-ui: building dist/"
rm -f "$build_stamp"
npm run --silent build -- --logLevel warn
echo "$sources_sum:$lock_sum" > "$build_stamp"
