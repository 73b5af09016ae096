'use strict';
// LattisEndpoint.connect against the facility's test peer on loopback (relays disabled):
// every way a connect is refused, with its code and detail and whether it used the inbox
// up; the endpoint's network-change and local-discovery calls.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const path = require('node:path');
const { product, runChild } = require('./helpers');
const { startPeer, silentSocket, strangerNodeId } = require('./peer');

const { LattisEndpoint, LattisInbox, LattisCancelToken, nodeIdForSecretKey } = require(product);

const disabled = { kind: 'disabled' };
const bind = () => LattisEndpoint.bind({ secretKey: crypto.randomBytes(32), relayMode: disabled });
const options = (extra = {}) => ({ localDiscovery: false, zeroRttEarlyOpen: false, ...extra });
const newInbox = () => new LattisInbox(() => {});

// The rejection of `promise`; a connect that resolves fails the test (and is ended).
async function rejection(promise) {
  return promise.then((c) => {
    c.disconnect();
    assert.fail('connect resolved');
  }, (e) => e);
}

// Whether a connect failed after taking the inbox: a used-up inbox refuses the next
// connect before anything else; a fresh one gets as far as the bad node id.
async function usedUp(ep, inbox) {
  const e = await rejection(ep.connect({ nodeId: 'xyz', directAddrs: [] }, options(), inbox));
  if (e.detail.detail === 'inbox is disposed') return true;
  assert.match(e.detail.detail, /^node id: /);
  return false;
}

let peer;
let ep;

test.before(async () => {
  peer = await startPeer();
  ep = await bind();
});

test.after(async () => {
  ep.shutdown();
  await ep.waitShutdown();
  await peer.stop();
});

test('connect rejections: code, detail and whether the inbox is used up', async () => {
  const silent = await silentSocket();
  const stranger = strangerNodeId(nodeIdForSecretKey);
  const closedEp = await bind();
  closedEp.shutdown();
  const invalid = (detail) => ({ code: 'InvalidArgument', detail: { detail } });
  const range = (name, max, got) => invalid(`${name} must be an integer in 0..=${max}, got ${got}`);
  const timeoutRange = (got) => range('timeoutMs', 4294967295, got);

  const cases = [
    ['bad node id', () => ep.connect({ nodeId: 'xyz', directAddrs: [] }, options(), newInbox()),
      invalid('node id: '), true],
    ['bad direct address', () => ep.connect({ nodeId: peer.nodeId, directAddrs: ['127.0.0.1'] }, options(), newInbox()),
      invalid('direct address "127.0.0.1": invalid socket address syntax'), true],
    ['bad relay URL', () => ep.connect({ ...peer.peerAddr(), relayUrl: 'not a url' }, options(), newInbox()),
      invalid('relay URL "not a url": '), true],
    ['timeoutMs 1.5', () => ep.connect(peer.peerAddr(), options({ timeoutMs: 1.5 }), newInbox()), timeoutRange('1.5'), true],
    ['timeoutMs -1', () => ep.connect(peer.peerAddr(), options({ timeoutMs: -1 }), newInbox()), timeoutRange('-1'), true],
    ['timeoutMs 2^32', () => ep.connect(peer.peerAddr(), options({ timeoutMs: 2 ** 32 }), newInbox()),
      timeoutRange('4294967296'), true],
    ['timeoutMs NaN', () => ep.connect(peer.peerAddr(), options({ timeoutMs: NaN }), newInbox()), timeoutRange('NaN'), true],
    ['receiveBudgetBytes 1048576', () => ep.connect(peer.peerAddr(), options({ receiveBudgetBytes: 1048576 }), newInbox()),
      invalid('receive budget 1048576 outside 4194560..=67108864 bytes'), true],
    ['receiveBudgetBytes 2^53', () => ep.connect(peer.peerAddr(), options({ receiveBudgetBytes: 2 ** 53 }), newInbox()),
      range('receiveBudgetBytes', 9007199254740991, '9007199254740992'), true],
    ['an inbox disposed before', () => {
      const inbox = newInbox();
      inbox.dispose();
      return { promise: ep.connect(peer.peerAddr(), options(), inbox), inbox };
    }, invalid('inbox is disposed'), true],
    ['a token cancelled before', () => {
      const token = new LattisCancelToken();
      token.cancel();
      return ep.connect(peer.peerAddr(), options(), newInbox(), token);
    }, { code: 'Cancelled', detail: {} }, true],
    ['a token cancelled during a dial to the silent socket', () => {
      const token = new LattisCancelToken();
      const seen = silent.packets;
      const promise = ep.connect({ nodeId: stranger, directAddrs: [silent.addr] }, options(), newInbox(), token);
      silent.waitPackets(seen + 1).then(() => token.cancel());
      return promise;
    }, { code: 'Cancelled', detail: {} }, true],
    ['a peer holding another key', () => ep.connect({ nodeId: stranger, directAddrs: [peer.addr] }, options(), newInbox()),
      { code: 'ConnectFailed', detail: { detail: 'handshake: ' } }, true],
    ['a shut-down endpoint', () => closedEp.connect(peer.peerAddr(), options(), newInbox()),
      { code: 'EndpointClosed', detail: {} }, true],
  ];
  for (const [name, start, want, used] of cases) {
    await test.test(name, async () => {
      let started = start();
      if (started instanceof Promise) started = { promise: started };
      const inbox = started.inbox;
      const e = await rejection(started.promise);
      assert.equal(e.code, want.code, `${name}: ${e.message}`);
      assert.deepEqual(Object.keys(e.detail), Object.keys(want.detail));
      // Texts from the facility end with its own description: compare their known start.
      for (const [k, v] of Object.entries(want.detail)) {
        if (v.endsWith(': ')) assert.ok(e.detail[k].startsWith(v), `${k}: ${e.detail[k]}`);
        else assert.equal(e.detail[k], v);
      }
      if (inbox) assert.equal(await usedUp(ep, inbox), used);
    });
  }
  await silent.close();
});

test('every failure after the reservation uses the inbox up; a conversion failure leaves it fresh', async () => {
  const silent = await silentSocket();
  const stranger = strangerNodeId(nodeIdForSecretKey);
  const token = new LattisCancelToken();
  token.cancel();
  const failing = [
    [{ nodeId: 'xyz', directAddrs: [] }, options()],
    [peer.peerAddr(), options({ timeoutMs: 1.5 })],
    [peer.peerAddr(), options({ receiveBudgetBytes: 1048576 })],
    [{ nodeId: stranger, directAddrs: [peer.addr] }, options()],
  ];
  for (const [target, opts] of failing) {
    const inbox = newInbox();
    await rejection(ep.connect(target, opts, inbox));
    assert.equal(await usedUp(ep, inbox), true, JSON.stringify(opts));
  }
  const cancelled = newInbox();
  await rejection(ep.connect(peer.peerAddr(), options(), cancelled, token));
  assert.equal(await usedUp(ep, cancelled), true);

  // No localDiscovery: thrown, no Promise, and the inbox still connects.
  const inbox = newInbox();
  assert.throws(() => ep.connect(peer.peerAddr(), { zeroRttEarlyOpen: false }, inbox),
    { name: 'TypeError', message: 'Missing field `localDiscovery`' });
  assert.throws(() => ep.connect(peer.peerAddr(), options({ timeoutMs: '5' }), inbox),
    { name: 'TypeError', message: /on ConnectOptionsArg\.timeoutMs$/ });
  assert.throws(() => ep.connect({ nodeId: peer.nodeId, directAddrs: [], relayUrl: null }, options(), inbox),
    { name: 'TypeError', message: /on PeerAddrArg\.relayUrl$/ });
  assert.throws(() => ep.connect(peer.peerAddr(), options(), {}), { name: 'TypeError', message: /JsLattisInbox/ });
  assert.throws(() => ep.connect(peer.peerAddr(), options(), inbox, inbox),
    { name: 'TypeError', message: /JsLattisCancelToken/ });
  const c = await ep.connect(peer.peerAddr(), options({ timeoutMs: 100000, receiveBudgetBytes: 4194560 }), inbox, null);
  assert.equal(c.closeReason(), null);
  c.disconnect();
  await silent.close();
});

test('of two connects racing for one inbox exactly one reserves it; the other succeeds', async () => {
  const inbox = newInbox();
  const results = await Promise.allSettled([
    ep.connect(peer.peerAddr(), options(), inbox),
    ep.connect(peer.peerAddr(), options(), inbox),
  ]);
  const won = results.filter((r) => r.status === 'fulfilled');
  const lost = results.filter((r) => r.status === 'rejected');
  assert.equal(won.length, 1);
  assert.equal(lost.length, 1);
  assert.equal(lost[0].reason.code, 'InvalidArgument');
  assert.equal(lost[0].reason.detail.detail, 'inbox already used by a connect (one inbox per connection)');
  const c = won[0].value;
  assert.equal(c.closeReason(), null);
  c.disconnect();
});

test('an inbox disposed during the dial: the connect rejects and the peer sees the close', async () => {
  const inbox = newInbox();
  const from = peer.mark();
  peer.pause();
  let dialling;
  try {
    // One of the two holds the reservation and dials the stopped peer; the other is
    // refused at once, which shows that the reservation was made.
    const a = ep.connect(peer.peerAddr(), options(), inbox);
    const b = ep.connect(peer.peerAddr(), options(), inbox);
    const refused = await Promise.race([a.then(() => null, (e) => ({ e, other: b })),
      b.then(() => null, (e) => ({ e, other: a }))]);
    assert.ok(refused, 'one of the two connects resolved while the peer was stopped');
    assert.equal(refused.e.detail.detail, 'inbox already used by a connect (one inbox per connection)');
    dialling = refused.other;
    inbox.dispose();
  } finally {
    peer.resume();
  }
  const e = await rejection(dialling);
  assert.equal(e.code, 'InvalidArgument');
  assert.equal(e.detail.detail, 'inbox disposed during connect');
  await peer.waitLine('accepted ', { from });
  await peer.waitLine('closed 0 (client disconnect)', { from });
});

test('a dial to the silent socket that runs out of its 1000 ms budget', () => {
  const child = `
    const { LattisEndpoint, LattisInbox, nodeIdForSecretKey } = require(process.env.MODULE);
    const { silentSocket, strangerNodeId } = require(${JSON.stringify(path.join(__dirname, 'peer.js'))});
    (async () => {
      const silent = await silentSocket();
      const ep = await LattisEndpoint.bind({ secretKey: Buffer.alloc(32, 3), relayMode: { kind: 'disabled' } });
      const e = await ep.connect({ nodeId: strangerNodeId(nodeIdForSecretKey), directAddrs: [silent.addr] },
        { timeoutMs: 1000, localDiscovery: false, zeroRttEarlyOpen: false }, new LattisInbox(() => {}))
        .then(() => null, (err) => err);
      console.log(JSON.stringify({ message: e.message, code: e.code, detail: e.detail, packets: silent.packets }));
      ep.shutdown();
      await silent.close();
    })();`;
  const r = runChild(child);
  assert.equal(r.status, 0, r.stderr);
  const got = JSON.parse(r.stdout);
  assert.deepEqual({ ...got, packets: undefined },
    { message: 'connect timed out', code: 'Timeout', detail: { operation: 'connect' }, packets: undefined });
  assert.ok(got.packets > 0);
  assert.match(r.stderr, /^\[lattis-ffi\] dial timed out after 1000ms \(connect \+ handshake\)$/m);
  assert.match(r.stderr, /^\[lattis-ffi\] connect to [0-9a-f]{8} failed: connect timed out$/m);
});

test('networkChange resolves on an open and on a closed endpoint; enableLocalDiscovery after shutdown throws', async () => {
  const other = await bind();
  const c = await other.connect(peer.peerAddr(), options(), newInbox());
  const p = other.networkChange();
  assert.ok(p instanceof Promise);
  assert.equal(await p, undefined);
  assert.equal(c.closeReason(), null);
  other.shutdown();
  assert.equal(await other.networkChange(), undefined);
  assert.throws(() => other.enableLocalDiscovery(), (e) => {
    assert.equal(e.code, 'EndpointClosed');
    assert.equal(e.message, 'endpoint closed');
    assert.deepEqual(e.detail, {});
    return true;
  });
  await other.waitShutdown();
  assert.equal(await other.networkChange(), undefined);
});

// Local discovery sends mDNS multicast: only inside a network namespace of its own, with
// the peer beside it on that namespace's loopback and a veth pair as the namespace's one
// multicast-capable network.
const netnsSetup = 'ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v0 up && ' +
  'ip link set v1 up && ip addr add 10.99.0.1/24 dev v0';
test('local discovery inside a network namespace of its own', async (t) => {
  const probe = require('node:child_process').spawnSync('unshare', ['-n', 'sh', '-c', netnsSetup]);
  if (probe.status !== 0) {
    if (process.env.CI === 'true') assert.fail(`no network namespace with a veth pair: ${probe.stderr}`);
    t.skip('no network namespace with a veth pair (unshare -n needs root)');
    return;
  }
  const script = `
    const { LattisEndpoint, LattisInbox } = require(process.env.MODULE);
    const { startPeer } = require(${JSON.stringify(path.join(__dirname, 'peer.js'))});
    (async () => {
      const peer = await startPeer();
      const ep = await LattisEndpoint.bind({ secretKey: Buffer.alloc(32, 4), relayMode: { kind: 'disabled' } });
      const opts = { localDiscovery: true, zeroRttEarlyOpen: false };
      const c = await ep.connect(peer.peerAddr(), opts, new LattisInbox(() => {}));
      const again = ep.enableLocalDiscovery();
      console.log(JSON.stringify({ open: c.closeReason() === null, again: again === undefined }));
      c.disconnect();
      ep.shutdown();
      await ep.waitShutdown();
      await peer.stop();
    })().catch((e) => { console.error(e); process.exit(1); });`;
  const r = require('node:child_process').spawnSync('unshare',
    ['-n', 'sh', '-c', `${netnsSetup} && exec "$0" -e "$1"`, process.execPath, script],
    { env: { ...process.env, MODULE: product }, encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, `${r.stderr}`);
  assert.deepEqual(JSON.parse(r.stdout), { open: true, again: true });
  // Attached once, by the connect; the later call finds it on.
  const lines = r.stderr.split('\n').filter((l) => l.includes('mDNS local discovery'));
  assert.deepEqual(lines, ['[lattis-ffi] mDNS local discovery active (resolver-only, _mirel._udp)']);
});

test('connect telemetry: unavailable first, then accepted, disabled and rejected on resumption', async () => {
  const other = await bind();
  const rejecting = await startPeer(['--reject-0rtt']);
  // A connection's telemetry, taken once a frame's echo is back: the peer sends a session
  // ticket when a handshake completes (also a resumed one), so by then the next connect to
  // that peer can resume.
  const dial = async (p, opts) => {
    let echoed;
    const echo = new Promise((resolve) => { echoed = resolve; });
    const inbox = new LattisInbox(() => {
      if (inbox.drain().messages.some(([channel]) => channel === 'rpc')) echoed();
    });
    const c = await other.connect(p.peerAddr(), options(opts), inbox);
    await c.send('rpc', Buffer.from('ticket'));
    await echo;
    const t = c.connectTelemetry();
    c.disconnect();
    return t;
  };
  const withoutMs = (t) => ({ ...t, connectMs: 0 });
  // A dial that should resume. Under load a ticket has been seen to arrive after the
  // echo; a dial that found no session to resume ("unavailable") is repeated, at most
  // twice, and any other outcome is the answer.
  const resumed = async (p, opts) => {
    let t;
    for (let attempt = 0; attempt < 3; attempt++) {
      t = await dial(p, opts);
      if (t.zeroRtt !== 'unavailable') break;
    }
    return withoutMs(t);
  };
  try {
    const t0 = await dial(peer, {});
    assert.deepEqual(Object.keys(t0), ['zeroRtt', 'connectMs', 'earlyOpen']);
    assert.ok(Number.isInteger(t0.connectMs) && t0.connectMs >= 0);
    assert.deepEqual(withoutMs(t0), { zeroRtt: 'unavailable', connectMs: 0, earlyOpen: false });

    const from = peer.mark();
    assert.deepEqual(await resumed(peer, { zeroRttEarlyOpen: true }),
      { zeroRtt: 'accepted', connectMs: 0, earlyOpen: true });
    // The six channels were opened in the early data: their tags reach the peer. The lines
    // after the mark may also hold channels an earlier connection's opener was still
    // opening when it was disconnected, so the tags are counted once each.
    const tags = new Set();
    for (let n = 1; tags.size < 6; n++) {
      const lines = await peer.waitLines(/^stream 1[0-5] /, n, { from });
      tags.add(lines[n - 1].split(' ')[1]);
    }
    assert.deepEqual([...tags].sort(), ['10', '11', '12', '13', '14', '15']);

    assert.deepEqual(await resumed(peer, {}), { zeroRtt: 'disabled', connectMs: 0, earlyOpen: false });

    assert.equal((await dial(rejecting, {})).zeroRtt, 'unavailable');
    assert.deepEqual(await resumed(rejecting, { zeroRttEarlyOpen: true }),
      { zeroRtt: 'rejected', connectMs: 0, earlyOpen: true });
  } finally {
    other.shutdown();
    await rejecting.stop();
  }
});

// The dial of a Worker's connect ends with the Worker: the silent socket hears nothing more.
test('a Worker terminated during a connect to the silent socket stops the dial', async () => {
  const { Worker } = require('node:worker_threads');
  const silent = await silentSocket();
  const worker = new Worker(`
    const { workerData } = require('node:worker_threads');
    const { LattisEndpoint, LattisInbox } = require(workerData.module);
    (async () => {
      const ep = await LattisEndpoint.bind({ secretKey: Buffer.alloc(32, 5), relayMode: { kind: 'disabled' } });
      // A budget long enough that only the Worker's end can stop the dial here.
      await ep.connect({ nodeId: workerData.stranger, directAddrs: [workerData.addr] },
        { timeoutMs: 60000, localDiscovery: false, zeroRttEarlyOpen: false }, new LattisInbox(() => {}));
    })();`, { eval: true, workerData: { module: product, addr: silent.addr, stranger: strangerNodeId(nodeIdForSecretKey) } });
  try {
    // The handshake is being retried: the dial is running.
    await silent.waitPackets(2);
  } finally {
    await worker.terminate();
  }
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  // A close on the way out may still arrive; after that, the silence must last through
  // the next few retries a running dial would have sent.
  await pause(2000);
  const settled = silent.packets;
  await pause(5500);
  assert.equal(silent.packets, settled);
  await silent.close();
});
