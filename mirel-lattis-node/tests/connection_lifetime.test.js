'use strict';
// How connections live and end with their JavaScript objects and with the process, each
// in a child node (with --expose-gc) against a test peer or a silent socket run here:
// dropped objects, a collected notify, a process that ends by itself or by process.exit,
// and a notify that throws.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { testing } = require('./helpers');
const { startPeer, silentSocket, strangerNodeId } = require('./peer');
const { m } = require('./connection');

// Runs `body` (an async function body) in a child node after a prelude that connects to
// `target`; resolves with its status, signal, output and the JSON lines it printed. The
// child is killed after `limitMs`.
function runChild(target, body, { limitMs = 60000 } = {}) {
  const source = `
    const m = require(process.env.MODULE);
    const target = ${JSON.stringify(target)};
    const opts = { localDiscovery: false, zeroRttEarlyOpen: false };
    const bind = () => m.LattisEndpoint.bind({ secretKey: require('node:crypto').randomBytes(32),
      relayMode: { kind: 'disabled' } });
    const turn = () => new Promise((r) => setTimeout(r, 5));
    // Collects garbage on each turn until pred() holds. The collection comes first in the
    // turn: a WeakRef read keeps its target alive until the turn ends.
    const collectUntil = async (pred) => {
      for (let i = 0; i < 6000; i++) {
        gc();
        if (pred()) return true;
        await turn();
      }
      return false;
    };
    const report = (o) => console.log(JSON.stringify(o));
    (async () => { ${body} })().catch((e) => { console.error(e); process.exit(3); });`;
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['--expose-gc', '-e', source], {
      env: { ...process.env, MODULE: testing },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
    child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), limitMs);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      const reports = stdout.split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));
      resolve({ status, signal, stdout, stderr, reports });
    });
  });
}

function ok(r) {
  assert.equal(r.signal, null, `killed: ${r.stderr}`);
  assert.equal(r.status, 0, r.stderr);
}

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
