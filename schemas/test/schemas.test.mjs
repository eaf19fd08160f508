// The JSON Schemas of the two policy documents, checked with a real validator (Ajv, draft
// 2020-12, strict) against the examples, the README and the table of documents that the
// helper's own tests run through the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import Ajv2020 from 'ajv/dist/2020.js';
import { policyFiles, networkPolicies, textOf } from './documents.mjs';

const schemas = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const root = path.dirname(schemas);
const load = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));

const ajv = new Ajv2020({ strict: true, allErrors: true });
// The policy-file schema refers to its neighbour by file name, as an editor resolves it.
ajv.addSchema(load(path.join(schemas, 'network-policy.schema.json')), 'network-policy.schema.json');
const validatePolicyFile = ajv.compile(load(path.join(schemas, 'policy-file.schema.json')));
const validateNetworkPolicy = ajv.getSchema('network-policy.schema.json');

const problems = (validate) => JSON.stringify(validate.errors, null, 1);

test('the examples and the README example are valid policy files', () => {
  const examples = fs.readdirSync(path.join(root, 'examples')).filter((f) => f.endsWith('.json'));
  assert.ok(examples.length > 0);
  for (const name of examples) {
    const doc = load(path.join(root, 'examples', name));
    assert.ok(validatePolicyFile(doc), `${name}: ${problems(validatePolicyFile)}`);
  }
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const block = readme.match(/```json\n([\s\S]*?)```/);
  assert.ok(block, 'README has a JSON example');
  assert.ok(validatePolicyFile(JSON.parse(block[1])), problems(validatePolicyFile));
});

// Where JSON Schema cannot see a refusal (a duplicate key, a pattern that does not compile), the
// row says so and a validator accepts the document.
function agrees(validate, rows) {
  for (const row of rows) {
    const refused = Boolean(row.refused || row.proxyRefused);
    const valid = validate(JSON.parse(textOf(row)));
    const expected = !refused || Boolean(row.beyondSchema);
    assert.equal(valid, expected, `${row.name}: ${valid ? 'valid' : problems(validate)}`);
  }
}

test('the policy-file schema agrees with the helper on the shared table', () => {
  agrees(validatePolicyFile, policyFiles);
});

test('the network-policy schema agrees with the helper on the shared table', () => {
  agrees(validateNetworkPolicy, networkPolicies);
});

test('a network policy inside a policy file is checked by the network-policy schema', () => {
  for (const row of networkPolicies.filter((r) => !r.beyondSchema)) {
    const valid = validatePolicyFile({ sandbox: { type: 'insecure_none' }, networkPolicy: JSON.parse(textOf(row)) });
    assert.equal(valid, !row.refused, row.name);
  }
});
