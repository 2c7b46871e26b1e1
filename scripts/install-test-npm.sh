#!/bin/bash
# Installs the pinned npm packages of the test clients (tests/mcp-sdk: the
# reference MCP client) with `npm ci` when their lock file changed since the
# last install. Idempotent; a re-run with nothing changed does no npm work.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root/tests/mcp-sdk"
stamp="node_modules/.quorvane-lock"
sum="$(sha256sum package.json package-lock.json | sha256sum | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$sum" ]; then exit 0; fi
echo "install-test-npm: installing the pinned npm packages of tests/mcp-sdk"
npm ci --prefer-offline --no-audit --no-fund --loglevel=error
echo "$sum" > "$stamp"
