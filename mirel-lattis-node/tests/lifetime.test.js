'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { runChild } = require('./helpers');

// Nothing but a pending Promise keeps the event loop alive: a script that bound an endpoint
// (and kept it), made inboxes and tokens, fed an inbox and settled its Promises ends by itself.
test('a script that uses the module ends by itself', () => {
  const r = runChild(`
    const m = require(process.env.MODULE);
    const t = m.__testing;
    const inboxes = [];
    for (let i = 0; i < 10; i++) inboxes.push(new m.LattisInbox(() => {}));
    t.feedInbox(inboxes[0], { count: 1000, size: 8, threads: 2 });
    const tokens = [new m.LattisCancelToken(), new m.LattisCancelToken()];
    tokens[0].cancel();
    m.LattisEndpoint.bind({ secretKey: Buffer.alloc(32), relayMode: { kind: 'custom' } }).catch(() => {});
    m.LattisEndpoint.bind({ secretKey: Buffer.alloc(32, 1), relayMode: { kind: 'disabled' } })
      .then((ep) => { globalThis.kept = ep; console.log('bound', ep.isClosed()); });
    t.asyncOp('asyncOp', 1).then((v) => console.log('settled', v));
  `, { timeout: 30000 });
  assert.equal(r.signal, null, 'the script had to be killed: something kept it alive');
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(r.stdout.split('\n').sort(), ['', 'bound false', 'settled 1']);
});

// Endpoints still bound when the script ends are finalized at teardown, and their close
// then runs on the core runtime while the process exits: that must end cleanly, each time.
test('a script that ends with bound endpoints exits cleanly', () => {
  for (let round = 0; round < 2; round++) {
    const r = runChild(`
      const m = require(process.env.MODULE);
      const kept = [];
      const binds = [];
      for (let i = 0; i < 4; i++) {
        binds.push(m.LattisEndpoint.bind({ secretKey: Buffer.alloc(32, i + 1), relayMode: { kind: 'disabled' } })
          .then((ep) => kept.push(ep)));
      }
      Promise.all(binds).then(() => {
        const inbox = new m.LattisInbox(() => inbox.drain());
        m.__testing.feedInbox(inbox, { count: 5000, size: 8, threads: 2 });
        console.log('bound', kept.length);
      });
    `, { timeout: 30000 });
    assert.equal(r.signal, null, `round ${round}: ${r.stderr}`);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, 'bound 4\n');
  }
});
