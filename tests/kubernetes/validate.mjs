// Checks Kubernetes manifests against the object schemas of the
// kubernetes-models package: every YAML document's apiVersion and kind pick
// its model, whose validate() reports wrong types, missing required fields,
// malformed quantities and values outside an enumeration. Field names the
// schemas do not know are NOT reported (the schemas allow extra fields), so
// a misspelt optional field passes: strict.py checks the names.
//
//   node validate.mjs <node_modules> [--config-template FILE] [--require-network-policy] MANIFEST...
//
// With --config-template, a Secret's castrel.yaml must equal FILE, so the
// example's configuration cannot drift from the package's template. With
// --require-network-policy, every StatefulSet's pods must be selected by a
// NetworkPolicy of the same files that governs both directions, lets in
// only named sources on the pods' own ports, and lets out only to named
// destinations.
// Prints one line per fault (file, document number, kind/name, error) and
// exits 1 if there was any.
import { readFileSync, existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const [modulesArg, ...rest] = process.argv.slice(2);
const modules = modulesArg && resolve(modulesArg);
let template = null, templateFile = null;
if (rest[0] === '--config-template') {
  templateFile = rest[1];
  template = readFileSync(templateFile, 'utf8');
  rest.splice(0, 2);
}
let requirePolicy = false;
if (rest[0] === '--require-network-policy') {
  requirePolicy = true;
  rest.splice(0, 1);
}
if (!modules || rest.length === 0) {
  console.error('usage: validate.mjs <node_modules> [--config-template FILE] MANIFEST...');
  process.exit(2);
}
if (!existsSync(join(modules, 'kubernetes-models'))) {
  console.error(`no kubernetes-models in ${modules}: run scripts/install-node-modules.sh`);
  process.exit(2);
}
const YAML = createRequire(join(modules, 'index.js'))('yaml');

// apps/v1 + StatefulSet -> kubernetes-models/apps/v1/StatefulSet.mjs (the
// ES module beside the CommonJS one); the core group's "v1" is the folder v1.
async function modelOf(apiVersion, kind) {
  if (!/^[a-z0-9.]+(\/[a-z0-9]+)?$/.test(apiVersion) || !/^[A-Za-z]+$/.test(kind)) return null;
  const file = join(modules, 'kubernetes-models', apiVersion, `${kind}.mjs`);
  if (!existsSync(file)) return null;
  return (await import(pathToFileURL(file).href))[kind] ?? null;
}

async function check(object) {
  if (object === null || object === undefined) return [];  // an empty document
  const { apiVersion, kind } = object;
  const Model = await modelOf(String(apiVersion), String(kind));
  if (!Model) return [`no schema for apiVersion "${apiVersion}" kind "${kind}"`];
  const faults = [];
  try {
    new Model(object).validate();
  } catch (e) {
    faults.push(e.message);
  }
  if (template !== null && kind === 'Secret') {
    const config = object.stringData?.['castrel.yaml'];
    if (config !== template) faults.push(`stringData castrel.yaml differs from ${templateFile}`);
  }
  return faults;
}

// The faults of the NetworkPolicies that select a StatefulSet's pods: none
// at all, one direction open, a rule that lets anything in or out.
function isolationFaults(set, policies) {
  const labels = set.spec?.template?.metadata?.labels ?? {};
  const ports = new Set((set.spec?.template?.spec?.containers ?? []).flatMap((c) =>
    (c.ports ?? []).flatMap((p) => [p.name, p.containerPort])));
  const selects = (p) => Object.entries(p.spec?.podSelector?.matchLabels ?? {}).every(([k, v]) => labels[k] === v) &&
    Object.keys(p.spec?.podSelector?.matchLabels ?? {}).length > 0;
  const mine = policies.filter(selects);
  if (mine.length === 0) return ['no NetworkPolicy selects its pods'];
  const faults = [];
  const types = new Set(mine.flatMap((p) => p.spec?.policyTypes ?? []));
  for (const t of ['Ingress', 'Egress']) if (!types.has(t)) faults.push(`no NetworkPolicy governs its ${t.toLowerCase()}`);
  const open = (peers) => !Array.isArray(peers) || peers.length === 0 ||
    peers.some((peer) => Object.keys(peer).length === 0 || peer.ipBlock?.cidr === '0.0.0.0/0' ||
      (peer.namespaceSelector && Object.keys(peer.namespaceSelector).length === 0 && !peer.podSelector));
  for (const p of mine) {
    for (const [i, rule] of (p.spec?.ingress ?? []).entries()) {
      if (open(rule.from)) faults.push(`NetworkPolicy/${p.metadata?.name} ingress rule ${i + 1} lets in any source`);
      if (!rule.ports?.length || rule.ports.some((port) => !ports.has(port.port)))
        faults.push(`NetworkPolicy/${p.metadata?.name} ingress rule ${i + 1} is not limited to the pods' ports`);
    }
    for (const [i, rule] of (p.spec?.egress ?? []).entries())
      if (open(rule.to)) faults.push(`NetworkPolicy/${p.metadata?.name} egress rule ${i + 1} lets out to anywhere`);
  }
  return faults;
}

let failed = 0;
const sets = [], policies = [];
for (const file of rest) {
  // YAML 1.1, as the cluster reads it: a file mode 0440 is octal.
  const docs = YAML.parseAllDocuments(readFileSync(file, 'utf8'), { version: '1.1' });
  for (const [i, doc] of docs.entries()) {
    const where = `${file}: document ${i + 1}`;
    if (doc.errors.length > 0) {
      console.log(`${where}: YAML: ${doc.errors.map((e) => e.message.split('\n')[0]).join('; ')}`);
      failed++;
      continue;
    }
    const object = doc.toJS();
    if (object?.kind === 'StatefulSet') sets.push({ where, object });
    if (object?.kind === 'NetworkPolicy') policies.push(object);
    for (const fault of await check(object)) {
      console.log(`${where} (${object?.kind}/${object?.metadata?.name}): ${fault}`);
      failed++;
    }
  }
}
if (requirePolicy) {
  for (const { where, object } of sets) {
    for (const fault of isolationFaults(object, policies)) {
      console.log(`${where} (StatefulSet/${object.metadata?.name}): ${fault}`);
      failed++;
    }
  }
}
if (failed > 0) process.exit(1);
console.log(`${rest.length} manifests valid`);
