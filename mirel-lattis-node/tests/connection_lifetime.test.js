'use strict';
// How connections live and end with their JavaScript objects, each in a child node (with
// --expose-gc) against a test peer or a silent socket run here: dropped objects, a
// collected notify, a connect that keeps its script alive until it settles.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startPeer, silentSocket, strangerNodeId } = require('./peer');
const { m, runChild, childOk: ok } = require('./connection');

let peer;
test.before(async () => {
  peer = await startPeer();
});
test.after(async () => {
  await peer.stop();
});

test('a dropped connection object: "client dropped" at the peer, then one notify and "connection dropped"',
  async () => {
    const from = peer.mark();
    const r = await runChild(peer.peerAddr(), `
      const ep = await bind();
      let notifies = 0;
      const inbox = new m.LattisInbox(() => { notifies++; });
      // The connection object is not kept.
      await (async () => { await ep.connect(target, opts, inbox); })();
      const before = notifies;
      report({ collected: await collectUntil(() => notifies > 0), before });
      await turn();
      const batch = inbox.drain();
      report({ notifies, closed: batch.closed, messages: batch.messages.length });
      ep.shutdown();`);
    ok(r);
    assert.deepEqual(r.reports, [
      { collected: true, before: 0 },
      { notifies: 1, closed: { kind: 'other', message: 'connection dropped' }, messages: 0 },
    ]);
    await peer.waitLine('closed 0 (client dropped)', { from });
  });

test('a dropped endpoint object ends its connections with "endpoint closed"', async () => {
  const from = peer.mark();
  const r = await runChild(peer.peerAddr(), `
    let notifies = 0;
    const inbox = new m.LattisInbox(() => { notifies++; });
    const c = await (async () => { const ep = await bind(); return ep.connect(target, opts, inbox); })();
    report({ collected: await collectUntil(() => notifies > 0) });
    report({ closed: inbox.drain().closed, reason: c.closeReason() });`);
  ok(r);
  assert.deepEqual(r.reports, [
    { collected: true },
    { closed: { kind: 'endpointClosed' }, reason: { kind: 'endpointClosed' } },
  ]);
  await peer.waitLine('closed 0 (endpoint closed)', { from });
});

test('notify stays while its connection is open and is collected once it ended', async () => {
  const r = await runChild(peer.peerAddr(), `
    const ep = await bind();
    let ref;
    const inbox = (() => {
      const notify = () => {};
      ref = new WeakRef(notify);
      return new m.LattisInbox(notify);
    })();
    const c = await ep.connect(target, opts, inbox);
    for (let i = 0; i < 20; i++) { gc(); await turn(); }
    const whileOpen = ref.deref() !== undefined;
    c.disconnect();
    report({ whileOpen, collected: await collectUntil(() => ref.deref() === undefined) });
    globalThis.kept = [ep, c, inbox];
    ep.shutdown();`);
  ok(r);
  assert.deepEqual(r.reports, [{ whileOpen: true, collected: true }]);
});

test('a script awaiting a connect to a silent socket lives until the rejection', async () => {
  const silent = await silentSocket();
  try {
    const r = await runChild({ nodeId: strangerNodeId(m.nodeIdForSecretKey), directAddrs: [silent.addr] }, `
      const ep = await bind();
      const e = await ep.connect(target, { ...opts, timeoutMs: 1500 }, new m.LattisInbox(() => {}))
        .then(() => null, (err) => err);
      report({ code: e && e.code, detail: e && e.detail });`);
    ok(r);
    assert.deepEqual(r.reports, [{ code: 'Timeout', detail: { operation: 'connect' } }]);
    assert.ok(silent.packets > 0);
  } finally {
    await silent.close();
  }
});
