// Policy documents with the helper's verdict on each. The same rows go through the real helper
// (packages/sandbox-helper/native/sandbox/tests/e2e/documents.test.mjs) and through a JSON Schema
// validator (schemas.test.mjs), so that the schemas and the program cannot drift apart.
//
// A row holds `doc` (written out with JSON.stringify, which the message positions count on) or
// `text` (for what JSON.stringify cannot write), and either nothing (accepted) or the message it
// is refused with:
// - policy files: `refused`, the reader's message after "Error: Failed to parse policy file: ";
//   or `proxyRefused`, for a file that is read but whose network policy the proxy child refuses
//   (its message after "proxy policy error: ");
// - network policies: `refused`, the message after "proxy policy error: ".
// `beyondSchema` says why JSON Schema cannot see a refusal; a validator accepts those rows.

const huge = '9'.repeat(400);
const insecure = { type: 'insecure_none' };
const readwrite = { type: 'workspace_readwrite', cwd: 'C:\\work\\project' };
const readonly = { type: 'workspace_readonly', cwd: 'C:\\work\\project' };
const inSandbox = (members) => JSON.stringify({ sandbox: { ...readwrite, ...members } });

export const policyFiles = [
  // Accepted.
  { name: 'the smallest document', doc: { sandbox: insecure } },
  { name: 'insecure_none ignores every other member', doc: { sandbox: { ...insecure, cwd: 5, networkAccess: 'yes' } } },
  {
    name: 'every member of workspace_readwrite',
    doc: {
      sandbox: {
        ...readwrite, readBoundary: 'workspace', hardcodedReadPaths: ['C:\\Windows'],
        additionalReadwritePaths: ['D:\\out'], additionalReadonlyPaths: { tools: ['C:\\tools'] },
        networkAccess: true, disableTmpWrite: true, blockGitWrites: false, ignoreMapping: { git: ['.git'] },
      },
      networkPolicy: { version: 1, default: 'deny', allow: ['*.example.com'], deny: ['bad.example.com'], logging: { logFormat: 'jsonl', decisionLogPath: null } },
      networkPolicyStrict: false,
    },
  },
  { name: 'workspace_readonly ignores the read-write members', doc: { sandbox: { ...readonly, disableTmpWrite: 'no', additionalReadwritePaths: 7 } } },
  { name: '"type" after the other members, mappings null', doc: { sandbox: { cwd: 'a', additionalReadonlyPaths: null, ignoreMapping: null, type: 'workspace_readonly' } } },
  { name: 'networkPolicy null is no network policy', doc: { sandbox: insecure, networkPolicy: null } },
  { name: 'a file may name its schema', doc: { $schema: '../schemas/policy-file.schema.json', sandbox: insecure } },
  {
    name: 'ignored members may hold numbers of any size',
    text: `{"sandbox":{"type":"insecure_none","n":1e400},"x":[-1e400,${huge}],"y":{"z":-0}}`,
  },
  {
    name: 'and so may the ignored members of a network policy',
    text: '{"sandbox":{"type":"insecure_none"},"networkPolicy":{"default":"allow","x":1e400,"logging":{"y":-1e999}}}',
  },

  // Refused by the reader.
  { name: 'no sandbox', doc: {}, refused: 'missing field `sandbox` at line 1 column 2' },
  { name: 'not an object', doc: [], refused: 'invalid type: sequence, expected struct PolicyFile at line 1 column 1' },
  { name: 'sandbox without type', doc: { sandbox: { cwd: 'a' } }, refused: 'missing field `type` at line 1 column 22' },
  { name: 'a workspace without cwd', doc: { sandbox: { type: 'workspace_readonly' } }, refused: 'missing field `cwd` at line 1 column 40' },
  {
    name: 'type names are exact',
    doc: { sandbox: { type: 'Workspace_readonly', cwd: 'a' } },
    refused: 'unknown variant `Workspace_readonly`, expected one of `insecure_none`, `workspace_readwrite`, `workspace_readonly` at line 1 column 39',
  },
  { name: 'readBoundary names are exact', text: inSandbox({ readBoundary: 'System' }), refused: 'unknown variant `System`, expected `system` or `workspace` at line 1 column 90' },
  { name: 'networkAccess null', text: inSandbox({ networkAccess: null }), refused: 'invalid type: null, expected a boolean at line 1 column 87' },
  { name: 'networkAccess -0 is shown as written', text: inSandbox({ networkAccess: 0 }).replace(':0}', ':-0}'), refused: 'invalid type: integer `-0`, expected a boolean at line 1 column 85' },
  {
    name: 'a number out of range in a member that is read',
    text: inSandbox({ disableTmpWrite: 0 }).replace(':0}', ':1e400}'),
    refused: 'number out of range at line 1 column 86',
  },
  { name: 'path lists hold strings', text: inSandbox({ hardcodedReadPaths: ['a', 1] }), refused: 'invalid type: integer `1`, expected a string at line 1 column 94' },
  { name: 'path lists are not null', text: inSandbox({ additionalReadwritePaths: null }), refused: 'invalid type: null, expected a sequence at line 1 column 98' },
  { name: 'mappings hold path lists', text: inSandbox({ ignoreMapping: { k: 'x' } }), refused: 'invalid type: string "x", expected a sequence at line 1 column 91' },
  {
    name: 'networkPolicyStrict null',
    doc: { sandbox: insecure, networkPolicyStrict: null },
    refused: 'invalid type: null, expected a boolean at line 1 column 62',
  },
  {
    name: 'a member given twice',
    text: '{"sandbox":{"type":"workspace_readonly","cwd":"a","cwd":"b"}}',
    refused: 'duplicate field `cwd` at line 1 column 55',
    beyondSchema: 'a validator sees only the last of two equal keys',
  },
  {
    name: 'a lone surrogate, even in an ignored member',
    text: '{"sandbox":{"type":"insecure_none"},"note":"\\udc00"}',
    refused: 'lone leading surrogate in hex escape at line 1 column 45',
    beyondSchema: 'a validator sees a string like any other',
  },

  // Read, but the proxy child refuses the network policy.
  {
    name: 'a network policy of another version',
    doc: { sandbox: insecure, networkPolicy: { version: 2 } },
    proxyRefused: 'policy validation error (unsupported policy version 2)',
  },
  {
    name: 'a network policy that is no object',
    doc: { sandbox: insecure, networkPolicy: 5 },
    proxyRefused: 'policy parse error (invalid type: integer `5`, expected struct NetworkPolicy at line 1 column 1)',
  },
];

export const networkPolicies = [
  // Accepted.
  { name: 'the empty policy', doc: {} },
  {
    name: 'every member',
    doc: {
      version: 1, default: 'allow', allow: ['*.example.com', '192.0.2.0/24', 'https://Example.COM:8443/x'],
      deny: ['internal.example.com', '10.0.0.0/255.0.0.0', '::1'],
      logging: { logFormat: 'jsonl', decisionLogPath: null },
    },
  },
  { name: 'an empty logging object', doc: { logging: {} } },
  { name: 'ignored members hold anything', text: `{"x":1e400,"y":[${huge}],"logging":{"z":-0}}` },

  // Refused.
  { name: 'version 0', doc: { version: 0 }, refused: 'policy validation error (unsupported policy version 0)' },
  { name: 'version 2', doc: { version: 2 }, refused: 'policy validation error (unsupported policy version 2)' },
  { name: 'a negative version', doc: { version: -1 }, refused: 'policy parse error (invalid value: integer `-1`, expected u32 at line 1 column 13)' },
  {
    name: 'version -0 is shown as written',
    text: '{"version":-0}',
    refused: 'policy parse error (invalid value: integer `-0`, expected u32 at line 1 column 13)',
  },
  {
    name: 'version 1.0',
    text: '{"version":1.0}',
    refused: 'policy parse error (invalid type: floating point `1.0`, expected u32 at line 1 column 14)',
    beyondSchema: 'JSON Schema counts 1.0 as the integer 1',
  },
  { name: 'a version beyond any number', text: '{"version":1e400}', refused: 'policy parse error (number out of range at line 1 column 12)' },
  { name: 'a version too large', doc: { version: 4294967296 }, refused: 'policy parse error (invalid value: integer `4294967296`, expected u32 at line 1 column 21)' },
  { name: 'a version as text', doc: { version: '1' }, refused: 'policy parse error (invalid type: string "1", expected u32 at line 1 column 14)' },
  { name: 'default names are exact', doc: { default: 'Deny' }, refused: 'policy parse error (unknown variant `Deny`, expected `allow` or `deny` at line 1 column 17)' },
  { name: 'the only log format', doc: { logging: { logFormat: 'json' } }, refused: 'policy parse error (unknown variant `json`, expected `jsonl` at line 1 column 30)' },
  { name: 'logging null', doc: { logging: null }, refused: 'policy parse error (invalid type: null, expected struct LoggingConfig at line 1 column 15)' },
  { name: 'patterns are strings', doc: { allow: ['a.com', 1] }, refused: 'policy parse error (invalid type: integer `1`, expected a string at line 1 column 19)' },
  { name: 'an empty pattern', doc: { allow: [''] }, refused: 'policy validation error (allow invalid: invalid pattern: empty pattern)' },
  { name: 'a pattern of white space', doc: { deny: [' \u3000\t'] }, refused: 'policy validation error (deny invalid: invalid pattern: empty pattern)' },
  {
    name: 'a pattern without a host',
    doc: { deny: ['ftp://'] },
    refused: 'policy validation error (deny invalid: invalid pattern: empty domain pattern)',
    beyondSchema: 'patterns are not compiled by a validator',
  },
  {
    name: 'a wildcard with nothing after it',
    doc: { allow: ['*.*'] },
    refused: 'policy validation error (allow invalid: invalid pattern: invalid wildcard pattern)',
    beyondSchema: 'patterns are not compiled by a validator',
  },
  {
    name: 'a wildcard inside a name',
    doc: { allow: ['a*.com'] },
    refused: 'policy validation error (allow invalid: invalid pattern: unsupported wildcard pattern)',
    beyondSchema: 'patterns are not compiled by a validator',
  },
  {
    name: 'a member given twice',
    text: '{"deny":[],"deny":[]}',
    refused: 'policy parse error (duplicate field `deny` at line 1 column 17)',
    beyondSchema: 'a validator sees only the last of two equal keys',
  },
];

export const textOf = (row) => row.text ?? JSON.stringify(row.doc);
