#!/bin/bash
# Installs the pinned npm packages of the test clients (tests/mcp-sdk: the
# reference MCP client), run by the node scripts/pick-node.sh chooses.
# Idempotent; a re-run with nothing changed does no npm work.
# usage: install-test-npm.sh [BUILD_DIR] (default build/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exec bash "$root/scripts/npm-ci.sh" "$root/tests/mcp-sdk" "${1:-$root/build}"
