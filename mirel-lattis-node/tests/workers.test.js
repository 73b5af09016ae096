'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { runChild } = require('./helpers');

// Workers load the module, feed an inbox from native threads and are terminated while the
// feed runs, many in a row, while the main thread uses the module too.
test('terminating workers while their inboxes are fed is safe', () => {
  const r = runChild(`
    const { Worker } = require('node:worker_threads');
    const m = require(process.env.MODULE);
    const worker = \`
      const { parentPort } = require('node:worker_threads');
      const m = require(process.env.MODULE);
      const inbox = new m.LattisInbox(() => { inbox.drain(); });
      m.__testing.feedInbox(inbox, { count: 200000, size: 32, threads: 2 });
      m.__testing.asyncOp('asyncOp', 1);
      new m.LattisCancelToken();
      parentPort.postMessage('fed');
    \`;
    let received = 0;
    const main = new m.LattisInbox(() => { received += main.drain().messages.length; });
    (async () => {
      for (let i = 0; i < 12; i++) {
        m.__testing.feedInbox(main, { count: 1000, size: 16 });
        const w = new Worker(worker, { eval: true });
        await new Promise((resolve) => w.once('message', resolve));
        await w.terminate();
      }
      while (received < 12000) await new Promise((r) => setImmediate(r));
      main.dispose();
      console.log('done', received);
    })();
  `, { timeout: 110000 });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, 'done 12000\n');
  assert.doesNotMatch(r.stderr, /AddressSanitizer|runtime error/);
});
