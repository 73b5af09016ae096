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
