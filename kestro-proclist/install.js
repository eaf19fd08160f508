'use strict';
// npm's install step. Where a binary loads as it is (a prebuilt one, as a rule), nothing is built
// and no compiler is needed. Otherwise, or when asked with --build-from-source, the addon is built
// from source with CMake into build/, where the loader looks first; the headers it needs come
// bundled in the package, so that build needs no network either.
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const fromSource =
  process.env.npm_config_build_from_source === 'true' ||
  Boolean(process.env.KESTRO_PROCLIST_BUILD_FROM_SOURCE);

if (!fromSource) {
  try {
    require('./index.js');
    process.exit(0);
  } catch (error) {
    console.error(`kestro-proclist: building from source, since ${error.message}`);
  }
}

const build = path.join(__dirname, 'build');
const run = (args) => execFileSync('cmake', args, { stdio: 'inherit' });
run(['-S', __dirname, '-B', build, '-DCMAKE_BUILD_TYPE=Release']);
run(['--build', build, '--config', 'Release']);
delete process.env.KESTRO_PROCLIST_BINARY;
require('./index.js');
