#!/usr/bin/env bash
# Builds castrel's OCI image from Debian packages only:
#
#   packaging/container/build-image.sh [--deb FILE] [--tag NAME] [--out DIR]
#
# A minimal bookworm root file system is made with mmdebstrap; castrel's own
# .deb (built with cpack from ./build unless --deb names one) is installed into
# it with its dependencies (ffmpeg, imagemagick, the shared libraries), and
# buildah turns it into an image that runs as the unprivileged "castrel" user,
# with /var/lib/castrel as a volume and SIGTERM as its stop signal. The root
# file system's times come from SOURCE_DATE_EPOCH (the last commit's time
# unless set), so the same packages give the same layer.
#
# Environment: DEBIAN_MIRROR (default http://deb.debian.org/debian),
# DEBIAN_SECURITY_MIRROR (default http://deb.debian.org/debian-security),
# CASTREL_IMAGE_APT_CACHE (downloaded packages, default ~/.cache/castrel-image-apt).
# Prints the image's name and size at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

deb="" tag="" out=""
while [ $# -gt 0 ]; do
  case $1 in
    --deb) deb=$2; shift 2 ;;
    --tag) tag=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: $0 [--deb FILE] [--tag NAME] [--out DIR]" >&2; exit 2 ;;
  esac
done

need=()
for tool in mmdebstrap:mmdebstrap buildah:buildah podman:podman runc:runc; do
  command -v "${tool%%:*}" >/dev/null || need+=("${tool#*:}")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" uidmap slirp4netns fuse-overlayfs
fi

work=$(mktemp -d /tmp/castrel-image-XXXXXX)
ctr=""
cleanup() {
  [ -n "$ctr" ] && buildah rm "$ctr" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "$deb" ]; then
  [ -f build/CPackConfig.cmake ] || { echo "no build/ to package: run scripts/build.sh first or give --deb" >&2; exit 1; }
  ninja -C build castrel >"$work/ninja.log" 2>&1 || { tail -n 30 "$work/ninja.log" >&2; exit 1; }
  cpack --config build/CPackConfig.cmake -G DEB -B "$work/package" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
  deb=$(ls "$work"/package/castrel_*_amd64.deb)
fi
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
version=$(dpkg-deb -f "$deb" Version)
tag=${tag:-localhost/castrel:$version}
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)}

# Downloaded packages are kept between builds (mmdebstrap checks them against
# the signed package lists as apt does).
cache=${CASTREL_IMAGE_APT_CACHE:-$HOME/.cache/castrel-image-apt}
mkdir -p "$cache"
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
echo "building the root file system (bookworm, $(basename "$deb"))"
# The worker needs no manuals, translations or hardware drivers: the DRI
# drivers (and the LLVM and Z3 libraries only they load) and Intel's media SDK
# back end come with ffmpeg's dependencies but are only ever loaded for a GPU,
# which a headless worker never opens; leaving their files out saves about
# 190 MB. usr-is-merged stands in for usrmerge, which brings Perl.
# curl serves the image's health check.
mmdebstrap --variant=apt --mode=root --quiet \
  --include=ca-certificates,curl,adduser,usr-is-merged \
  --aptopt='APT::Install-Recommends "false"' \
  --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' \
  --dpkgopt='path-exclude=/usr/share/doc/*' \
  --dpkgopt='path-include=/usr/share/doc/castrel/*' \
  --dpkgopt='path-exclude=/usr/lib/x86_64-linux-gnu/dri/*' \
  --dpkgopt='path-exclude=/usr/lib/x86_64-linux-gnu/libLLVM-15.so*' \
  --dpkgopt='path-exclude=/usr/lib/llvm-15/*' \
  --dpkgopt='path-exclude=/usr/lib/x86_64-linux-gnu/libz3.so*' \
  --dpkgopt='path-exclude=/usr/lib/x86_64-linux-gnu/libmfxhw64.so*' \
  --dpkgopt='path-exclude=/usr/lib/x86_64-linux-gnu/mfx/*' \
  --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
  --setup-hook="sync-in $cache /var/cache/apt/archives" \
  --customize-hook='mkdir -p "$1/tmp/castrel-package"' \
  --customize-hook="copy-in $deb /tmp/castrel-package" \
  --customize-hook="chroot \"\$1\" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /tmp/castrel-package/$(basename "$deb")" \
  --customize-hook="sync-out /var/cache/apt/archives $cache" \
  --customize-hook='chroot "$1" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq usrmerge libfile-find-rule-perl libnumber-compare-perl libtext-glob-perl perl libperl5.36 perl-modules-5.36' \
  --customize-hook='chroot "$1" sh -c "install -d -m 0700 -o castrel -g castrel /var/lib/castrel"' \
  --customize-hook='rm -rf "$1/tmp/castrel-package" "$1"/var/lib/apt/lists/* "$1"/var/cache/apt/*.bin "$1"/var/log/*.log "$1"/var/cache/ldconfig/aux-cache' \
  bookworm "$work/rootfs.tar" \
  "deb $mirror bookworm main" "deb $mirror bookworm-updates main" "deb $security bookworm-security main"

echo "making the image $tag"
# Docker format throughout (OCI images have no field for the health check):
# buildah config then keeps the health check without a warning.
export BUILDAH_FORMAT=docker
ctr=$(buildah from scratch)
buildah add --quiet "$ctr" "$work/rootfs.tar" / >/dev/null
# /etc/castrel is no volume: a configuration file mounted into it would leave
# an anonymous volume behind with every container. HOME is /tmp, not the
# working directory, so that caches (fontconfig's) stay out of the worker's
# volume. The health check asks the port LISTEN_HTTP_PORT sets, which the
# worker reads too (listen.http.port), and the template's 8080 without it.
# buildah splits the check into words as a shell would: the command is
# quoted whole, as CMD-SHELL takes one string (split, the shell would run
# a bare "curl").
buildah config \
  --user castrel:castrel \
  --workingdir /var/lib/castrel \
  --env PATH=/usr/local/bin:/usr/bin:/bin \
  --env LANG=C.UTF-8 \
  --env HOME=/tmp \
  --entrypoint '["/usr/bin/castrel"]' \
  --cmd '-config /etc/castrel/castrel.yaml' \
  --stop-signal SIGTERM \
  --volume /var/lib/castrel \
  --port 8080/tcp \
  --healthcheck 'CMD-SHELL "curl -fsS --max-time 5 http://127.0.0.1:${LISTEN_HTTP_PORT:-8080}/api/v1/ready"' \
  --healthcheck-interval 30s --healthcheck-timeout 10s --healthcheck-start-period 20s --healthcheck-retries 3 \
  --label org.opencontainers.image.title=castrel \
  --label org.opencontainers.image.version="$version" \
  --label org.opencontainers.image.description="castrel media-processing worker (liveness: GET /ping, readiness: GET /api/v1/ready)" \
  "$ctr"
buildah commit --quiet --format docker --rm --timestamp "$SOURCE_DATE_EPOCH" "$ctr" "$tag" >/dev/null
ctr=""
size=$(podman image inspect --format '{{.Size}}' "$tag")
echo "image $tag: $((size / 1000000)) MB"
if [ -n "$out" ]; then
  mkdir -p "$out"
  podman save --format oci-archive -o "$out/castrel-$version.oci.tar" "$tag"
  echo "saved $out/castrel-$version.oci.tar"
fi
