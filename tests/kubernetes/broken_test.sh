#!/usr/bin/env bash
# validate.mjs on broken.yaml: it must fail, name each faulty document with
# its fault, and pass the clean one and the ones with an unknown field or a
# decimal file mode (which the schemas accept); then strict.py, which must
# report those.
#   broken_test.sh <node_modules> <config template>
set -uo pipefail
here=$(dirname "$0")
out=$(node "$here/validate.mjs" "$1" --config-template "$2" "$here/broken.yaml")
status=$?
echo "$out"
[ "$status" = 1 ] || { echo "FAIL: exit status $status, not 1"; exit 1; }
expected=(
  'document 1 (StatefulSet/port-as-text): .*containerPort must be integer'
  'document 2 (StatefulSet/cpu-not-a-quantity): .*cpu must match format "quantity"'
  'document 3 (StatefulSet/container-without-name): .*must have required property name'
  'document 5 (PodDisruptionBudget/unknown-version): no schema for apiVersion "policy/v1beta9"'
  'document 7 (Secret/drifted-config): stringData castrel.yaml differs from '
  'document 10: YAML: '
)
for line in "${expected[@]}"; do
  grep -q -- "broken.yaml: $line" <<<"$out" || { echo "FAIL: not reported: $line"; exit 1; }
done
[ "$(grep -c 'broken.yaml: document' <<<"$out")" = "${#expected[@]}" ] || { echo "FAIL: more faults than the broken documents"; exit 1; }
echo "every broken document reported"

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
