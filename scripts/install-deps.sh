#!/usr/bin/env bash
# Installs every Debian package castrel needs to build, test and run. Idempotent.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ccache mold
  libgrpc++-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev
  librdkafka-dev libcurl4-openssl-dev libssl-dev libexpat1-dev
  libyaml-cpp-dev nlohmann-json3-dev libfmt-dev libspdlog-dev libcpp-httplib-dev libboost1.74-dev
  libmagickwand-6.q16-dev imagemagick libjpeg-dev libwebp-dev webp libzip-dev unzip uuid-dev
  libgtest-dev libgmock-dev googletest zlib1g-dev
  ffmpeg bubblewrap openssl curl python3
  python3-kubernetes python3-yaml
  pocketsphinx pocketsphinx-en-us espeak-ng
  prometheus wrk nginx-light
  systemd
  chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Packages such as nginx and prometheus start a service on install; castrel
  # only needs their programs, so keep services from starting meanwhile.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod +x "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js runs the web console's browser test; a machine that has it from
# elsewhere (with its own npm) keeps it.
if ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nodejs npm
fi
bash "$(dirname "$0")/install-node-modules.sh"
