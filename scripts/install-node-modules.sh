#!/usr/bin/env bash
# Installs npm modules outside the tracked tree, each set pinned by its
# package-lock.json:
#  - the local stack's web console (the HLS player and the browser test
#    driver) from tools/devstack/console into .cache/node/node_modules;
#  - the Kubernetes manifests' schema check (the object models and a YAML
#    reader) from tests/kubernetes into .cache/node-kubernetes/node_modules.
# Idempotent: nothing is fetched while a set's installed lock matches. No
# browser is downloaded; the tests drive Debian's chromium.
set -euo pipefail
cd "$(dirname "$0")/.."

# install <source folder> <destination> <module that must be there>...
install() {
  local src=$1 dest=$2 module present=1
  shift 2
  for module in "$@"; do
    [ -d "$dest/node_modules/$module" ] || present=0
  done
  if [ "$present" = 1 ] && cmp -s "$src/package-lock.json" "$dest/package-lock.json"; then
    return 0
  fi
  mkdir -p "$dest"
  cp "$src/package.json" "$src/package-lock.json" "$dest/"
  echo "installing the npm modules of $src into $dest"
  (cd "$dest" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
}

install tools/devstack/console .cache/node hls.js puppeteer-core
install tests/kubernetes .cache/node-kubernetes kubernetes-models yaml
