#!/usr/bin/env bash
# Runs castrel's main job on a local default stack. For now: builds the worker
# and starts it from the sample configuration; stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null
exec ./build/castrel -config configs/castrel.yaml
