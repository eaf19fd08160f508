'use strict';
// Loads kestro_proclist.node: where KESTRO_PROCLIST_BINARY says, else where `npm install` built
// it, else where the project's own native build put it.
const path = require('node:path');
const fs = require('node:fs');

const candidates = [
  process.env.KESTRO_PROCLIST_BINARY,
  path.join(__dirname, 'build', 'kestro_proclist.node'),
  path.join(__dirname, '..', 'build', 'native', 'kestro-proclist', 'kestro_proclist.node'),
].filter(Boolean);

const found = candidates.find((file) => fs.existsSync(file));
if (!found) throw new Error(`kestro_proclist.node not found (looked in ${candidates.join(', ')})`);
module.exports = require(found);
