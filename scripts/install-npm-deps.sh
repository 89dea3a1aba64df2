#!/usr/bin/env bash
# Installs the npm packages the image tests check files with (tests/image/node/package.json, at
# the versions and hashes of its package-lock.json) into DIR/node_modules, from the npm registry,
# with npm's cache in DIR too: nothing in $HOME. Skips the install when DIR already holds that
# lock file's packages. Needs node and npm (scripts/install-deps.sh image).
#
#   install-npm-deps.sh DIR
set -euo pipefail

dir=${1:?usage: install-npm-deps.sh DIR}
source=$(cd "$(dirname "$0")/../tests/image/node" && pwd)
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
if cmp -s "$source/package-lock.json" "$dir/installed-lock.json" && [ -d "$dir/node_modules" ]; then
  exit 0
fi
cp "$source/package.json" "$source/package-lock.json" "$dir/"
rm -f "$dir/installed-lock.json"
# No install scripts run, and none of the optional native add-ons is wanted.
npm ci --prefix "$dir" --cache "$dir/npm-cache" --registry=https://registry.npmjs.org/ \
  --userconfig /dev/null --no-audit --no-fund --ignore-scripts --omit=optional --loglevel=error --update-notifier=false
cp "$source/package-lock.json" "$dir/installed-lock.json"
