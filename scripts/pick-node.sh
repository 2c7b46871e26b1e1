#!/bin/bash
# Chooses the node and npm every front-end step runs: the system's when npm is
# there and node is in the range all of ui/package-lock.json accepts (Vite 8,
# ESLint 10, Vitest 4: ^20.19.0 || ^22.13.0 || >=24), else the pinned ones of
# node-packages.txt, fetched into BUILD_DIR/node. Prints the folder to put first
# on PATH, or nothing when the system's are used. Idempotent.
# usage: pick-node.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(mkdir -p "$1" && cd "$1" && pwd)"

system_node_fits() {
  command -v npm >/dev/null 2>&1 || return 1
  local version
  version="$(node --version 2>/dev/null)" || return 1
  [[ "$version" =~ ^v([0-9]+)\.([0-9]+)\. ]] || return 1
  local major="${BASH_REMATCH[1]}" minor="${BASH_REMATCH[2]}"
  (( (major == 20 && minor >= 19) || (major == 22 && minor >= 13) || major >= 24 ))
}

if system_node_fits; then
  exit 0
fi
bash "$here/fetch-npm.sh" "$build" "$here/node-packages.txt" >&2
bin="$build/node/bin"
# npm and npx run by the pinned node, wherever the build folder is.
for tool in npm npx; do
  cat > "$bin/$tool" <<SCRIPT
#!/bin/sh
here="\$(dirname "\$(readlink -f "\$0")")"
exec "\$here/node" "\$here/../npm/bin/$tool-cli.js" "\$@"
SCRIPT
  chmod 755 "$bin/$tool"
done
echo "$bin"
