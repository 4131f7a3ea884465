#!/usr/bin/python3
"""Checks Kubernetes manifests more strictly than the object schemas do.

    strict.py MANIFEST...

- Field names: every key of every object must be a field of its model in the
  Kubernetes client's models (Debian's python3-kubernetes), so a misspelt
  field (`readinesProbe`) is reported, which the schemas let through.
- File modes (`defaultMode`, `mode`) as the cluster reads them: the YAML is
  read as YAML 1.1, as kubectl and the API server read it, so `0440` is
  octal; a mode must lie in 0-0777, and the files of a Secret volume are
  writable by no one, executable by no one and hidden from others (a decimal
  `440` is 0670 and fails).

Prints one line per fault (file, document number, kind/name, fault) and
exits 1 if there was any.
"""
import re
import sys

import yaml
from kubernetes import client

PRIMITIVES = {"str", "int", "bool", "float", "object", "datetime", "date"}

# Fields newer than Debian's models, with the Kubernetes release that added
# them: known, though the models lack them.
NEWER_FIELDS = {
    ("V1PodDisruptionBudgetSpec", "unhealthyPodEvictionPolicy"): "1.26",
    ("V1StatefulSetSpec", "persistentVolumeClaimRetentionPolicy"): "1.23",
    ("V1StatefulSetSpec", "ordinals"): "1.26",
}


def model_of(api_version, kind):
    """apps/v1 + StatefulSet -> client.V1StatefulSet; None when unknown."""
    if not isinstance(api_version, str) or not isinstance(kind, str):
        return None
    version = api_version.rsplit("/", 1)[-1]
    return getattr(client, version[:1].upper() + version[1:] + kind, None)


def unknown_fields(value, type_name, path):
    """The paths below `value` whose names its model (`type_name`) lacks."""
    if type_name in PRIMITIVES or value is None:
        return []
    m = re.fullmatch(r"list\[(.+)\]", type_name)
    if m:
        if not isinstance(value, list):
            return []
        return [f for i, v in enumerate(value) for f in unknown_fields(v, m.group(1), f"{path}[{i}]")]
    m = re.fullmatch(r"dict\(str, (.+)\)", type_name)
    if m:
        if not isinstance(value, dict):
            return []
        return [f for k, v in value.items() for f in unknown_fields(v, m.group(1), f"{path}.{k}")]
    model = getattr(client, type_name, None)
    if model is None or not isinstance(value, dict):
        return []
    by_json = {json_name: model.openapi_types[attr] for attr, json_name in model.attribute_map.items()}
    faults = []
    for key, v in value.items():
        if (type_name, key) in NEWER_FIELDS:
            continue
        if key not in by_json:
            faults.append(f"{path}.{key}: no such field of {type_name}")
        else:
            faults.extend(unknown_fields(v, by_json[key], f"{path}.{key}"))
    return faults


def mode_faults(value, path="", secret=False):
    """Modes outside 0-0777, and Secret files that are not owner/group read-only."""
    faults = []
    if isinstance(value, list):
        for i, v in enumerate(value):
            faults.extend(mode_faults(v, f"{path}[{i}]", secret))
    elif isinstance(value, dict):
        inside = secret or "secretName" in value
        for key, v in value.items():
            where = f"{path}.{key}"
            if key in ("defaultMode", "mode") and isinstance(v, int) and not isinstance(v, bool):
                if not 0 <= v <= 0o777:
                    faults.append(f"{where}: {v} is not a file mode (0-0777)")
                elif inside and v & 0o337:
                    faults.append(f"{where}: {v:#o} lets a Secret's files be written, run or read by others")
            else:
                faults.extend(mode_faults(v, where, inside))
    return faults


def check(obj):
    if obj is None:
        return []  # an empty document
    if not isinstance(obj, dict):
        return ["not an object"]
    model = model_of(obj.get("apiVersion"), obj.get("kind"))
    if model is None:
        return [f'no model for apiVersion "{obj.get("apiVersion")}" kind "{obj.get("kind")}"']
    return unknown_fields(obj, model.__name__, "") + mode_faults(obj)


def main(files):
    if not files:
        print("usage: strict.py MANIFEST...", file=sys.stderr)
        return 2
    failed = 0
    for name in files:
        with open(name, encoding="utf-8") as f:
            docs = yaml.safe_load_all(f)
            i = 0
            while True:
                i += 1
                try:
                    obj = next(docs)
                except StopIteration:
                    break
                except yaml.YAMLError as e:
                    print(f"{name}: document {i}: YAML: {str(e).splitlines()[0]}")
                    failed += 1
                    break
                meta = obj.get("metadata") if isinstance(obj, dict) else None
                label = f"{obj.get('kind')}/{meta.get('name') if isinstance(meta, dict) else None}" if isinstance(obj, dict) else "?"
                for fault in check(obj):
                    print(f"{name}: document {i} ({label}): {fault}")
                    failed += 1
    if failed:
        return 1
    print(f"{len(files)} manifests strictly valid")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
