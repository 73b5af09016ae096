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

// Workers terminated at a spread of moments inside their require() of the module: the
// registration fails quietly in a Worker that is going away, never ending the process.
test('terminating workers while the module registers is safe', () => {
  const r = runChild(`
    const { Worker } = require('node:worker_threads');
    const m = require(process.env.MODULE);
    const source = \`
      const { parentPort } = require('node:worker_threads');
      parentPort.postMessage('start');
      require(process.env.MODULE);
      parentPort.postMessage('loaded');
    \`;
    const now = () => Number(process.hrtime.bigint()) / 1e6;
    (async () => {
      // How long a registration takes here, from one Worker left alone.
      const probe = new Worker(source, { eval: true });
      let began = 0;
      const took = await new Promise((resolve) => probe.on('message', (msg) => {
        if (msg === 'start') began = now(); else resolve(now() - began);
      }));
      await probe.terminate();
      const rounds = 12;
      for (let i = 0; i < rounds; i++) {
        const w = new Worker(source, { eval: true });
        await new Promise((resolve) => w.once('message', resolve));
        // Busy until a moment between the start of the require and a while after it.
        const until = now() + (took * 1.5 * i) / rounds;
        while (now() < until) {}
        await w.terminate();
      }
      const token = new m.LattisCancelToken();
      console.log('done', token.isCancelled());
    })();
  `, { timeout: 110000 });
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, 'done false\n');
  assert.doesNotMatch(r.stderr, /FATAL ERROR|terminate called|AddressSanitizer|runtime error/);
});
