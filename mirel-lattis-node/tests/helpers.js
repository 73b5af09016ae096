'use strict';
// Shared by the JavaScript tests: the built modules' paths (from ctest) and a runner for
// child scripts whose standard error must be read.
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const testing = process.env.MIREL_LATTIS_NODE;
const product = process.env.MIREL_LATTIS_NODE_PRODUCT || testing;
if (!testing) throw new Error('MIREL_LATTIS_NODE must name the built test module');

// Runs `source` in a fresh node with the test module's path in MODULE; returns status,
// stdout and stderr. Generous time limit: CI machines may be loaded.
function runChild(source, { timeout = 60000, args = [] } = {}) {
  const r = spawnSync(process.execPath, [...args, '-e', source], {
    env: { ...process.env, MODULE: testing },
    encoding: 'utf8',
    timeout,
  });
  return { status: r.status, signal: r.signal, stdout: r.stdout, stderr: r.stderr, error: r.error };
}

// Waits until `pred()` holds, checking on each turn of the event loop.
async function until(pred, what, limitMs = 60000) {
  const start = Date.now();
  while (!pred()) {
    if (Date.now() - start > limitMs) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setImmediate(r));
  }
}

module.exports = { testing, product, runChild, until, path };
