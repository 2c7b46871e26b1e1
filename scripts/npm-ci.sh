#!/bin/bash
# Installs the pinned npm packages of PACKAGE_DIR with `npm ci` when its lock
# file changed since the last install (from npm's cache when it holds them),
# run by the node and npm scripts/pick-node.sh chooses for BUILD_DIR.
# Idempotent; a re-run with nothing changed does no npm work.
# usage: npm-ci.sh PACKAGE_DIR BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
package="$(cd "$1" && pwd)"
node_bin="$(bash "$here/pick-node.sh" "$2")"
if [ -n "$node_bin" ]; then PATH="$node_bin:$PATH"; fi
cd "$package"
stamp="node_modules/.quorvane-lock"
sum="$(sha256sum package.json package-lock.json | sha256sum | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$sum" ]; then exit 0; fi
echo "npm-ci: installing the pinned npm packages of ${package#"$(dirname "$here")/"}"
npm ci --prefer-offline --no-audit --no-fund --loglevel=error
echo "$sum" > "$stamp"
