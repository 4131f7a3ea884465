#!/usr/bin/env bash
# Installs the npm modules of the local stack's web console (the HLS player
# and the browser test driver) into .cache/node/node_modules, outside the
# tracked tree, pinned by tools/devstack/console/package-lock.json.
# Idempotent: nothing is fetched while the installed lock matches. No browser
# is downloaded; the tests drive Debian's chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
src=tools/devstack/console
dest=.cache/node
if [ -d "$dest/node_modules/hls.js" ] && [ -d "$dest/node_modules/puppeteer-core" ] &&
   cmp -s "$src/package-lock.json" "$dest/package-lock.json"; then
  exit 0
fi
mkdir -p "$dest"
cp "$src/package.json" "$src/package-lock.json" "$dest/"
echo "installing the console's npm modules into $dest"
(cd "$dest" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
