'use strict';
// npm's install step. Where a binary loads as it is (a prebuilt one, as a rule), nothing is built
// and no compiler is needed. Otherwise, or when asked with --build-from-source, the addon is built
// from source with CMake into build/, where the loader looks first; the headers it needs come
// bundled in the package, so that build needs no network either.
const { spawnSync } = require('node:child_process');
const path = require('node:path');

// npm hands on `--build-from-source` as npm_config_build_from_source=true.
const isTrue = (value) => /^(1|true|yes|on)$/i.test(value ?? '');
const fromSource =
  isTrue(process.env.npm_config_build_from_source) || isTrue(process.env.KESTRO_PROCLIST_BUILD_FROM_SOURCE);

if (!fromSource) {
  try {
    require('./index.js');
    process.exit(0);
  } catch (error) {
    console.error(`kestro-proclist: building from source, since ${error.message}`);
  }
}

function run(args) {
  const result = spawnSync('cmake', args, { stdio: 'inherit' });
  if (result.error?.code === 'ENOENT') {
    fail('CMake was not found on PATH. Building kestro_proclist.node from source needs CMake 3.25 ' +
      'or later and a C++20 compiler: install them (on Debian: apt-get install cmake g++) and ' +
      'run the install again.');
  }
  if (result.error) fail(`cmake could not be run: ${result.error.message}`);
  if (result.status !== 0) fail(`cmake ${args[0]} failed (exit status ${result.status ?? result.signal}); its output is above.`);
}

function fail(message) {
  console.error(`kestro-proclist: ${message}`);
  process.exit(1);
}

const build = path.join(__dirname, 'build');
run(['-S', __dirname, '-B', build, '-DCMAKE_BUILD_TYPE=Release']);
run(['--build', build, '--config', 'Release']);
delete process.env.KESTRO_PROCLIST_BINARY;
require('./index.js');
