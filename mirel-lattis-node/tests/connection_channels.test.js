'use strict';
// LattisConnection's sending side against the facility's test peer on loopback: the six
// channel names and their tags, refused names, copies taken at the call, the frame limit,
// and the per-channel send order while the peer holds one channel back.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startPeer } = require('./peer');
const { bindEndpoint, connectTo, thrown, rejection, frameLine } = require('./connection');

const channels = [
  ['control', '10'], ['rpc', '11'], ['streams', '12'], ['metadata', '13'], ['httpTunnel', '14'], ['inputReliable', '15'],
];

let ep;
test.before(async () => {
  ep = await bindEndpoint();
});
test.after(async () => {
  await ep.waitShutdown();
});

test('sends on the six channels arrive on their tags in per-channel call order; bad names reject and delay nothing',
  async () => {
    const peer = await startPeer(['--record']);
    try {
      const { connection: c } = await connectTo(ep, peer);
      const from = peer.mark();
      const perChannel = 12;
      const sends = [];
      const refused = [];
      const badNames = ['http-tunnel', 'input-reliable', 'RPC', ' rpc', ''];
      // Interleaved across channels, all in flight at once; refused names in between.
      for (let i = 0; i < perChannel; i++) {
        for (const [name] of channels) sends.push(c.send(name, Buffer.from(`${name}#${i}`)));
        refused.push(rejection(c.send(badNames[i % badNames.length], Buffer.from('never'))));
      }
      assert.deepEqual(await Promise.all(sends), sends.map(() => undefined));
      for (const [i, p] of refused.entries()) {
        const e = await p;
        const name = badNames[i % badNames.length];
        assert.equal(e.code, 'InvalidArgument');
        assert.deepEqual(e.detail, { detail: `unknown channel ${JSON.stringify(name)}` });
        assert.equal(e.message, `invalid argument: unknown channel ${JSON.stringify(name)}`);
      }
      const lines = await peer.waitLines(/^frame /, channels.length * perChannel, { from });
      for (const [name, tag] of channels) {
        const got = lines.map(frameLine).filter((f) => f.tag === tag).map((f) => f.head.toString());
        assert.deepEqual(got, Array.from({ length: perChannel }, (_, i) => `${name}#${i}`), name);
      }
      assert.deepEqual(peer.linesMatching(/^frame /, from).filter((l) => l.includes(Buffer.from('never').toString('hex'))), []);
      c.disconnect();
    } finally {
      await peer.stop();
    }
  });

test('arguments: conversions throw, the bytes are copied at the call, openChannel, the frame limit', async () => {
  const peer = await startPeer(['--record']);
  try {
    const { connection: c } = await connectTo(ep, peer);
    // Conversion failures are thrown before any Promise exists.
    assert.throws(() => c.send(5, Buffer.from('x')), TypeError);
    assert.throws(() => c.send('rpc', 'text'), TypeError);
    assert.throws(() => c.send('rpc', [1, 2]), TypeError);
    assert.throws(() => c.openChannel(null), TypeError);
    assert.throws(() => c.sendDatagram('text'), TypeError);

    const from = peer.mark();
    const b = Buffer.from('as it was');
    const u = new Uint8Array([0x61, 0x62, 0x63]);
    const p = c.send('rpc', b);
    const q = c.send('rpc', u);
    b.fill(0x21);
    u.fill(0x21);
    await Promise.all([p, q]);
    const [one, two] = (await peer.waitLines(/^frame 11 /, 2, { from })).map(frameLine);
    assert.equal(one.head.toString(), 'as it was');
    assert.equal(two.head.toString(), 'abc');

    // One stream per channel, whether the background opener or openChannel got there first.
    assert.equal(await c.openChannel('metadata'), undefined);
    await peer.waitLine(/^stream 13 /);
    assert.equal(peer.linesMatching(/^stream 13 /).length, 1);
    const unknown = await rejection(c.openChannel('http-tunnel'));
    assert.equal(unknown.code, 'InvalidArgument');
    assert.deepEqual(unknown.detail, { detail: 'unknown channel "http-tunnel"' });

    const big = await rejection(c.send('rpc', Buffer.alloc(5242880)));
    assert.equal(big.code, 'MessageTooLarge');
    assert.equal(big.message, 'message of 5242880 bytes exceeds the 4194304-byte limit');
    assert.deepEqual(Object.entries(big.detail), [['size', 5242880], ['max', 4194304]]);
    const next = peer.mark();
    await c.send('rpc', Buffer.from('after the refusal'));
    assert.equal(frameLine(await peer.waitLine(/^frame 11 /, { from: next })).head.toString(), 'after the refusal');
    assert.equal(peer.linesMatching(/^frame 11 5242880 /).length, 0);
    c.disconnect();
  } finally {
    await peer.stop();
  }
});

test('send order: blocked rpc sends settle in call order once the peer reads again; streams goes on meanwhile',
  async () => {
    const peer = await startPeer(['--record']);
    try {
      const { connection: c } = await connectTo(ep, peer);
      await peer.waitLine(/^stream 11 /);
      await peer.waitLine(/^stream 12 /);
      peer.command('pause 11');
      // Commands run in order: once "counted" is printed, rpc is no longer read.
      const paused = peer.mark();
      peer.command('counts');
      await peer.waitLine('counted ', { from: paused });

      const settled = [];
      const track = (label, promise) => {
        const entry = { label, done: false };
        entry.promise = promise.then(() => {
          entry.done = true;
          settled.push(entry.label);
        });
        return entry;
      };
      const frame = (label, size) => {
        const b = Buffer.alloc(size, 0x2e);
        b.write(label);
        return b;
      };
      // Fill the stream until a send stays pending across a whole round trip on streams:
      // that one is A.
      const xs = [];
      for (let i = 0; i < 64; i++) {
        const label = `X${String(i).padStart(2, '0')}`;
        xs.push(track(label, c.send('rpc', frame(label, 1 << 20))));
        const mark = peer.mark();
        await c.send('streams', Buffer.from(`probe${i}`));
        await peer.waitLine(/^frame 12 /, { from: mark });
        if (!xs[i].done) break;
      }
      const a = xs[xs.length - 1];
      assert.equal(a.done, false, 'no rpc send blocked with the peer not reading');
      const aPayload = a.label;
      a.label = 'A';
      const b = track('B', c.send('rpc', frame('B', 100)));
      const cc = track('C', c.send('rpc', frame('C', 100)));
      // Another channel is not held back by rpc's queue.
      const mark = peer.mark();
      await c.send('streams', Buffer.from('meanwhile'));
      await peer.waitLine(/^frame 12 9 /, { from: mark });
      // Behind a pending send nothing on its channel settles.
      if (!a.done) assert.deepEqual([b.done, cc.done], [false, false]);

      peer.command('resume 11');
      await Promise.all([a.promise, b.promise, cc.promise]);
      const before = xs.slice(0, -1).map((x) => x.label);
      assert.deepEqual(settled, [...before, 'A', 'B', 'C']);
      // The peer read them in the same order.
      const lines = await peer.waitLines(/^frame 11 /, xs.length + 2);
      const heads = lines.map((l) => frameLine(l).head.toString().replace(/\.+$/, ''));
      assert.deepEqual(heads, [...before, aPayload, 'B', 'C']);
      c.disconnect();
    } finally {
      await peer.stop();
    }
  });
