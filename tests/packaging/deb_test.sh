#!/usr/bin/env bash
# Builds the .deb from a build tree, installs it into a scratch root and starts
# the installed binary with -version. With CASTREL_TEST_DPKG_INSTALL=1, as
# root, it also installs the package with dpkg -i (which creates the system
# user) and removes it again.
#   deb_test.sh <build-dir>
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack"
fi
deb=$(ls "$work"/out/castrel_*.deb)

# The tools it runs and the libraries it links are dependencies.
depends=$(dpkg-deb -f "$deb" Depends)
for want in ffmpeg imagemagick adduser 'libgrpc++' libmagickwand librdkafka libcurl libyaml-cpp; do
  grep -qF "$want" <<<"$depends" || fail "Depends lacks $want: $depends"
done

root="$work/root"
dpkg-deb -x "$deb" "$root"
bin=$(cd "$root" && find . -path '*/bin/castrel' -type f | head -n1)
conf=$(cd "$root" && find . -path '*/etc/castrel/castrel.yaml' -type f | head -n1)
unit="$root/usr/lib/systemd/system/castrel.service"
[ -n "$bin" ] || fail "no bin/castrel in the package"
[ -n "$conf" ] || fail "no etc/castrel/castrel.yaml in the package"
[ -f "$unit" ] || fail "no systemd unit in the package"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx "${conf#.}" || fail "configuration is not a conffile"

# The unit starts the installed binary on the installed configuration.
grep -qx "ExecStart=${bin#.} -config ${conf#.}" "$unit" || fail "ExecStart does not name the installed files"
command -v systemd-analyze >/dev/null || fail "systemd-analyze is missing: run scripts/install-deps.sh"
# systemd's own check, with ExecStart pointed at the scratch root's binary.
sed "s|^ExecStart=${bin#.}|ExecStart=$root/${bin#./}|" "$unit" >"$work/castrel.service"
systemd-analyze verify --man=no "$work/castrel.service" >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
# The sandbox as systemd rates it, offline (no running systemd needed): at
# most 3.0, "OK". --threshold counts tenths.
systemd-analyze security --offline=yes --threshold=30 "$work/castrel.service" >"$work/security.log" 2>&1 ||
  { cat "$work/security.log" >&2; fail "systemd-analyze security rates the unit over 3.0"; }
echo "unit: $(grep -o 'Overall exposure level.*' "$work/security.log")"
# Task files and the state directory are the worker's alone (the rating does
# not look at the directory's mode).
for want in UMask=0077 StateDirectoryMode=0700; do grep -qx "$want" "$unit" || fail "the unit lacks $want"; done

out=$("$root/${bin#./}" -version)
[[ "$out" =~ ^castrel\ [0-9]+\.[0-9]+\.[0-9]+\ \(.+\)$ ]] || fail "-version printed: $out"
echo "scratch root: $out"

if [ "${CASTREL_TEST_DPKG_INSTALL:-0}" = 1 ] && [ "$(id -u)" = 0 ]; then
  dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }
  trap 'dpkg -P castrel >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
  out=$("${bin#.}" -version)
  [[ "$out" =~ ^castrel\  ]] || fail "installed -version printed: $out"
  getent passwd castrel >/dev/null || fail "no castrel user"
  [ "$(stat -c %G:%a "${conf#.}")" = castrel:640 ] || fail "configuration not readable by castrel alone"
  echo "dpkg -i: $out"
fi
