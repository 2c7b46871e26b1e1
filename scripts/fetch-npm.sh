#!/bin/bash
# Fetches pinned npm packages straight from the registry (no npm needed), checks
# their integrity and unpacks the wanted files or folders into the build folder.
# Idempotent. The list defaults to npm-packages.txt; its fourth column may hold
# several globs separated by commas. npm_config_registry chooses the registry.
# usage: fetch-npm.sh BUILD_DIR [LIST]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(mkdir -p "$1" && cd "$1" && pwd)"
list="${2:-$here/npm-packages.txt}"
registry="${npm_config_registry:-https://registry.npmjs.org/}"
registry="${registry%/}"
cache="$here/../.cache/npm"
mkdir -p "$cache"
grep -v '^\s*#' "$list" | grep -v '^\s*$' | while read -r spec integrity pattern dest; do
  name="${spec%@*}"
  version="${spec##*@}"
  # The file name npm pack gives it: @scope/name -> scope-name-version.tgz.
  tarball_name="$(echo "$name" | sed 's|^@||; s|/|-|')-$version.tgz"
  tarball="$cache/$tarball_name"
  # Unpacked files were checked when they were unpacked.
  stamp="$build/$dest/.from-$tarball_name"
  if [ -f "$stamp" ]; then continue; fi
  if [ ! -f "$tarball" ]; then
    partial="$(mktemp "$cache/.partial-XXXXXX")"
    if ! curl -fsSL --retry 3 -o "$partial" "$registry/$name/-/${name##*/}-$version.tgz"; then
      rm -f "$partial"
      echo "fetch-npm: cannot download $spec from $registry" >&2
      exit 1
    fi
    mv "$partial" "$tarball"
  fi
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$actual" != "$integrity" ]; then
    echo "fetch-npm: integrity mismatch for $spec (got $actual)" >&2
    rm -f "$tarball"
    exit 1
  fi
  mkdir -p "$build/$dest"
  tmp="$(mktemp -d)"
  tar -xzf "$tarball" -C "$tmp"
  shopt -s nullglob
  files=()
  IFS=',' read -ra globs <<< "$pattern"
  for glob in "${globs[@]}"; do files+=("$tmp"/package/$glob); done
  if [ ${#files[@]} -eq 0 ]; then
    echo "fetch-npm: $spec has no files matching $pattern" >&2
    exit 1
  fi
  cp -R "${files[@]}" "$build/$dest/"
  rm -rf "$tmp"
  touch "$stamp"
done
