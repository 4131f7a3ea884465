#!/usr/bin/env bash
# validate.mjs on broken.yaml: it must fail, name each faulty document with
# its fault, and pass the clean one and the one with an unknown field (which
# the schemas accept).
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
  'document 8: YAML: '
)
for line in "${expected[@]}"; do
  grep -q -- "broken.yaml: $line" <<<"$out" || { echo "FAIL: not reported: $line"; exit 1; }
done
[ "$(grep -c 'broken.yaml: document' <<<"$out")" = "${#expected[@]}" ] || { echo "FAIL: more faults than the broken documents"; exit 1; }
echo "every broken document reported"

# Isolation: open NetworkPolicies and a StatefulSet none selects.
out=$(node "$here/validate.mjs" "$1" --require-network-policy "$here/open-policy.yaml")
status=$?
echo "$out"
[ "$status" = 1 ] || { echo "FAIL: exit status $status, not 1"; exit 1; }
expected=(
  'StatefulSet/open): no NetworkPolicy governs its egress'
  'StatefulSet/open): NetworkPolicy/open ingress rule 1 lets in any source'
  'StatefulSet/open): NetworkPolicy/open ingress rule 2 is not limited to the pods. ports'
  'StatefulSet/open): NetworkPolicy/open egress rule 1 lets out to anywhere'
  'StatefulSet/unselected): no NetworkPolicy selects its pods'
)
for line in "${expected[@]}"; do
  grep -q -- "$line" <<<"$out" || { echo "FAIL: not reported: $line"; exit 1; }
done
[ "$(grep -c 'open-policy.yaml: document' <<<"$out")" = "${#expected[@]}" ] || { echo "FAIL: more faults than expected"; exit 1; }
echo "every open policy reported"
