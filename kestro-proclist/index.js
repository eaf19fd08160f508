'use strict';
// Finds and loads kestro_proclist.node. Our own loader rather than node-gyp-build: the build
// from source is CMake's, not node-gyp's (node-gyp-build's install step always ends in
// `node-gyp rebuild`, and looks for node-gyp's build/Release layout); a Node-API binary needs
// one file per platform and architecture, so its tag matching adds nothing here; and a file
// named in KESTRO_PROCLIST_BINARY must win over everything. Each candidate that exists is
// tried in turn, so a prebuilt binary that this system cannot load (another C library, an older
// C++ runtime) gives way to one built from source.
const path = require('node:path');
const fs = require('node:fs');

const binary = 'kestro_proclist.node';

function candidates() {
  if (process.env.KESTRO_PROCLIST_BINARY) return [process.env.KESTRO_PROCLIST_BINARY];
  const found = [
    // Built from source at install time, where no prebuilt binary fits.
    path.join(__dirname, 'build', binary),
    path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`, binary),
  ];
  // In a checkout of the project: its native build.
  const project = path.join(__dirname, '..');
  if (fs.existsSync(path.join(project, 'CMakePresets.json'))) {
    found.push(path.join(project, 'build', 'native', 'kestro-proclist', binary));
  }
  return found;
}

function load() {
  const failures = [];
  for (const file of candidates()) {
    if (!fs.existsSync(file)) {
      failures.push(`${file}: not there`);
      continue;
    }
    try {
      return require(file);
    } catch (error) {
      failures.push(`${file}: ${error.message}`);
    }
  }
  throw new Error(
    `kestro_proclist.node could not be loaded for ${process.platform}-${process.arch}:\n  ` +
      failures.join('\n  '),
  );
}

module.exports = load();
