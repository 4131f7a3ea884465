#!/usr/bin/env bash
# validate.mjs on broken.yaml: it must fail, name each faulty document with
# its fault, and pass the clean one and the ones with an unknown field or a
# decimal file mode (which the schemas accept); on open-policy.yaml under
# --require-network-policy it must report each way the workers are left open;
# then strict.py must report the misspelt fields and the decimal mode.
#   broken_test.sh <node_modules> <config template>
set -uo pipefail
here=$(dirname "$0")

# expect_faults FILE "VALIDATE OPTIONS" LINE...: exit status 1 and exactly
# the faults LINE... reported for FILE.
expect_faults() {
  local file=$1 options=$2
  shift 2
  local out status
  # shellcheck disable=SC2086  # the options are words
  out=$(node "$here/validate.mjs" $options "$here/$file")
  status=$?
  echo "$out"
  [ "$status" = 1 ] || { echo "FAIL: $file: exit status $status, not 1"; exit 1; }
  for line in "$@"; do
    grep -q -- "$file: $line" <<<"$out" || { echo "FAIL: not reported: $line"; exit 1; }
  done
  [ "$(grep -c "$file: document" <<<"$out")" = "$#" ] || { echo "FAIL: $file: more faults than expected"; exit 1; }
}

expect_faults broken.yaml "$1 --config-template $2" \
  'document 1 (StatefulSet/port-as-text): .*containerPort must be integer' \
  'document 2 (StatefulSet/cpu-not-a-quantity): .*cpu must match format "quantity"' \
  'document 3 (StatefulSet/container-without-name): .*must have required property name' \
  'document 5 (PodDisruptionBudget/unknown-version): no schema for apiVersion "policy/v1beta9"' \
  'document 7 (Secret/drifted-config): stringData castrel.yaml differs from ' \
  'document 10: YAML: '
echo "every broken document reported"

expect_faults open-policy.yaml "$1 --require-network-policy" \
  'document 1 (StatefulSet/open): no NetworkPolicy governs its egress' \
  'document 1 (StatefulSet/open): NetworkPolicy/open ingress rule 1 lets in any source' \
  'document 1 (StatefulSet/open): NetworkPolicy/open ingress rule 2 is not limited to the pods. ports' \
  'document 1 (StatefulSet/open): NetworkPolicy/open egress rule 1 lets out to anywhere' \
  'document 3 (StatefulSet/unselected): no NetworkPolicy selects its pods'
echo "every open policy reported"

# Debian's interpreter, which python3-kubernetes is installed for.
out=$(/usr/bin/python3 "$here/strict.py" "$here/broken.yaml")
status=$?
echo "$out"
[ "$status" = 1 ] || { echo "FAIL: strict.py exit status $status, not 1"; exit 1; }
for line in \
  'document 6 (Service/unknown-field): .spec.clusterIp: no such field of V1ServiceSpec' \
  'document 8 (StatefulSet/misspelt-probe): .spec.template.spec.containers\[0\].readinesProbe: no such field of V1Container' \
  'document 9 (StatefulSet/decimal-mode): .spec.template.spec.volumes\[0\].secret.defaultMode: 0o670 lets a Secret' \
  'document 10: YAML: '; do
  grep -q -- "broken.yaml: $line" <<<"$out" || { echo "FAIL: strict.py did not report: $line"; exit 1; }
done
echo "strict.py reported the misspelt fields and the decimal mode"
