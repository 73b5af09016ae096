'use strict';
// How a script with connections ends, each in a child node against a test peer run here:
// by itself with an open connection, by process.exit in the middle of traffic, and with a
// notify that throws.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startPeer } = require('./peer');
const { runChild, childOk: ok } = require('./connection');

let peer;
test.before(async () => {
  peer = await startPeer();
});
test.after(async () => {
  await peer.stop();
});

test('a script holding an open connection and no pending Promise ends by itself', async (t) => {
  // The peer's idle time-out is 20 s: a script kept alive by the connection would be killed.
  const r = await runChild(peer.peerAddr(), `
    const ep = await bind();
    const inbox = new m.LattisInbox(() => {});
    const c = await ep.connect(target, opts, inbox);
    await c.send('rpc', Buffer.from('hello'));
    globalThis.kept = { ep, c, inbox };
    const start = Date.now();
    process.on('exit', () => report({ open: c.closeReason() === null, ms: Date.now() - start }));`,
  { limitMs: 15000 });
  ok(r);
  assert.equal(r.reports.length, 1);
  assert.equal(r.reports[0].open, true);
  t.diagnostic(`ended ${r.reports[0].ms} ms after its last call`);
});

test('process.exit(0) in the middle of traffic ends with status 0 and no signal, run after run', async () => {
  for (let run = 0; run < 8; run++) {
    const r = await runChild(peer.peerAddr(), `
      const ep = await bind();
      let pending = false;
      let wake = null;
      const inbox = new m.LattisInbox(() => {
        pending = true;
        if (wake) wake();
      });
      const c = await ep.connect(target, opts, inbox);
      const frame = Buffer.alloc(65536, 0x2e);
      // Sends keep going while the echoes come back; exit once some have.
      const pump = async () => { for (;;) await c.send('streams', frame); };
      for (let i = 0; i < 4; i++) pump().catch(() => {});
      let got = 0;
      for (;;) {
        if (!pending) await new Promise((r) => { wake = r; });
        wake = null;
        pending = false;
        const b = inbox.drain();
        got += b.messages.length;
        c.releaseReceived(b.charge.data, b.charge.control);
        if (got >= 8) process.exit(0);
      }`);
    ok(r);
  }
});

test('a notify that throws reaches uncaughtException', async () => {
  const r = await runChild(peer.peerAddr(), `
    process.on('uncaughtException', (e) => {
      report({ uncaught: e.message });
      process.exit(0);
    });
    const ep = await bind();
    const c = await ep.connect(target, opts, new m.LattisInbox(() => { throw new Error('boom'); }));
    // The peer echoes the frame, which calls notify.
    await c.send('rpc', Buffer.from('echo me'));
    setTimeout(() => { report({ uncaught: null }); process.exit(1); }, 50000);`);
  ok(r);
  assert.deepEqual(r.reports, [{ uncaught: 'boom' }]);
});
