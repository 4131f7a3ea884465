#!/usr/bin/env bash
# Builds the .deb from a build tree, installs it into a scratch root and starts
# the installed binary with -version. With CASTREL_TEST_DPKG_INSTALL=1, as
# root, it also installs the package with dpkg -i (which creates the system
# user and the state directory), removes it and purges it.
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
for want in ffmpeg imagemagick bubblewrap adduser 'libgrpc++' libmagickwand librdkafka libcurl libyaml-cpp; do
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
[ -f "$root/usr/share/doc/castrel/docs/configuration.md" ] || fail "no docs/ in the package"

# The configuration is the production template, not the local stack's
# sample: the state directory as working directory, no test credentials or
# loopback peers, every placeholder marked for the operator, and the same
# keys as the sample (a key left out would silently read as zero).
src=$(cd "$(dirname "$0")/../.." && pwd)
python3 - "$root/${conf#./}" "$src/configs/castrel.yaml" <<'PY' || fail "packaged configuration"
import re, sys, yaml
template, sample = sys.argv[1], sys.argv[2]
def keys(node, path=""):
    if not isinstance(node, dict):
        return {path}
    return set().union(*(keys(v, f"{path}.{k}" if path else str(k)) for k, v in node.items()))
doc = yaml.safe_load(open(template))
problems = []
if doc["application"]["working_directory"] != "/var/lib/castrel":
    problems.append("working_directory is " + doc["application"]["working_directory"])
for n, line in enumerate(open(template), 1):
    if line.lstrip().startswith("#"):
        continue
    if re.search(r"castrel-test-|127\.0\.0\.1|localhost", line):
        problems.append(f"line {n} holds a development value: {line.strip()}")
    if re.search(r"\.invalid\b|CHANGE-ME", line) and "# SET:" not in line and "dlp.invalid" not in line:
        problems.append(f"line {n} holds a placeholder without a SET: mark: {line.strip()}")
missing, extra = keys(yaml.safe_load(open(sample))) - keys(doc), keys(doc) - keys(yaml.safe_load(open(sample)))
if missing or extra:
    problems.append(f"keys missing {sorted(missing)}, extra {sorted(extra)}")
for p in problems:
    print(p, file=sys.stderr)
sys.exit(1 if problems else 0)
PY

# Maintainer scripts: the state directory is created for castrel alone, and
# only a purge removes it and the user.
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no executable $script"
  sh -n "$work/control/$script" || fail "$script does not parse"
done
grep -q 'install -d -o castrel -g castrel -m 0700 "$state"' "$work/control/postinst" || fail "postinst does not create the state directory"
grep -qx 'state=/var/lib/castrel' "$work/control/postinst" || fail "postinst names another state directory"

# The unit starts the installed binary on the installed configuration.
grep -qx "ExecStart=${bin#.} -config ${conf#.}" "$unit" || fail "ExecStart does not name the installed files"
# Above systemd's default soft limit of 1024, which the HTTP clients and the
# tasks would otherwise share.
limit=$(sed -n 's/^LimitNOFILE=//p' "$unit")
[ -n "$limit" ] && [ "${limit%%:*}" -ge 4096 ] || fail "LimitNOFILE is not set to at least 4096 in the unit"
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
  [ "$(stat -c %U:%G:%a /var/lib/castrel)" = castrel:castrel:700 ] || fail "state directory: $(stat -c %U:%G:%a /var/lib/castrel)"
  echo "dpkg -i: $out"
  touch /var/lib/castrel/leftover
  dpkg -r castrel >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r"; }
  [ -e /var/lib/castrel/leftover ] && getent passwd castrel >/dev/null || fail "dpkg -r removed the state or the user"
  dpkg -P castrel >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -P"; }
  [ ! -e /var/lib/castrel ] || fail "purge left /var/lib/castrel"
  ! getent passwd castrel >/dev/null || fail "purge left the user castrel"
  ! getent group castrel >/dev/null || fail "purge left the group castrel"
  echo "dpkg -r and -P: state and user removed on purge only"
fi
