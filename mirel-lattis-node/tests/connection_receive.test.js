'use strict';
// What a LattisConnection receives from the facility's test peer on loopback, through its
// inbox: coalesced notifications, drained frames with their charge, the receive budget and
// the credit that releaseReceived gives back, and datagrams both ways.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startPeer } = require('./peer');
const { bindEndpoint, connectTo, thrown } = require('./connection');

let ep;
test.before(async () => {
  ep = await bindEndpoint();
});
test.after(async () => {
  await ep.waitShutdown();
});

// Frames in the wire format: a 32-bit little-endian length, then the payload.
function frames(payloads) {
  return Buffer.concat(payloads.flatMap((p) => {
    const len = Buffer.alloc(4);
    len.writeUInt32LE(p.length);
    return [len, p];
  }));
}

test('ten frames give one notification and one drain; the next frame notifies again', async (t) => {
  const peer = await startPeer(['--record']);
  try {
    const { connection: c, receiver: r } = await connectTo(ep, peer);
    const lengths = [0, 1, 2, 3, 10, 50, 100, 255, 256, 257];
    const payloads = lengths.map((n, i) => Buffer.alloc(n, 0x41 + i));
    // The peer's commands name the streams it has seen.
    await peer.waitLine(/^stream 11 /);
    // One write, so the ten travel together.
    const from = peer.mark();
    peer.command(`raw 11 ${frames(payloads).toString('hex')}`);
    await r.waitNotify(0);
    // A round trip through the peer after its write, before the first drain.
    await peer.waitLine('sent 11 ', { from });
    await c.send('metadata', Buffer.from('after'));
    await peer.waitLine(/^frame 13 5 /, { from });
    assert.equal(r.notifies, 1);
    await r.collect((x) => x.messages.length >= 10, 'the ten frames');
    if (r.drains > 1) t.diagnostic(`the ten frames arrived in ${r.drains} drains`);
    // One notification per drain cycle, however many frames came.
    assert.equal(r.notifies, r.drains);
    assert.deepEqual(r.messages.map(([name]) => name), lengths.map(() => 'rpc'));
    assert.deepEqual(r.messages.map(([, b]) => b), payloads);
    assert.ok(r.messages.every(([, b]) => Buffer.isBuffer(b)));
    // Data frames are charged at least 256 bytes each.
    assert.deepEqual(r.charge, { data: 256 * 9 + 257, control: 0 });

    const seen = r.notifies;
    peer.command('frame 11 5 6e657874');
    await r.waitNotify(seen);
    await r.collect((x) => x.messages.length >= 11, 'the next frame');
    assert.equal(r.messages[10][1].toString(), 'next.');
    c.disconnect();
  } finally {
    await peer.stop();
  }
});

test('the receive budget holds the second 4 MiB frame until releaseReceived; the releaseReceived table',
  async () => {
    const peer = await startPeer(['--record']);
    try {
      const { connection: c, receiver: r } = await connectTo(ep, peer, { receiveBudgetBytes: 4194560 });
      await peer.waitLine(/^stream 12 /);
      peer.command('frame 12 4194304 01');
      peer.command('frame 12 4194304 02');
      peer.command('frame 10 10 03');
      const streams = () => r.messages.filter(([name]) => name === 'streams');
      const control = () => r.messages.filter(([name]) => name === 'control');
      await r.collect(() => streams().length >= 1 && control().length >= 1, 'a streams and a control frame');
      // The data pool has 256 bytes left: the second streams frame waits for credit.
      assert.equal(streams().length, 1);
      assert.equal(streams()[0][1].length, 4194304);
      assert.equal(streams()[0][1][0], 1);
      assert.deepEqual(control()[0][1], Buffer.from('03' + '2e'.repeat(9), 'hex'));
      assert.deepEqual(r.charge, { data: 4194304, control: 4096 });

      const range = (name, got) => `${name} must be an integer in 0..=9007199254740991, got ${got}`;
      const credit = (d, cc, dd, dc) =>
        `receive credit data=${d} control=${cc} exceeds the drained charge data=${dd} control=${dc}`;
      const refused = [
        [[1.5, 0], range('data', '1.5')],
        [[0, -1], range('control', '-1')],
        [[NaN, 0], range('data', 'NaN')],
        [[4194305, 0], credit(4194305, 0, 4194304, 4096)],
        // Nothing is given back when one part is too large, not even the other part.
        [[4194304, 4097], credit(4194304, 4097, 4194304, 4096)],
      ];
      for (const [args, detail] of refused) {
        const e = thrown(() => c.releaseReceived(...args));
        assert.equal(e.code, 'InvalidArgument', JSON.stringify(args));
        assert.deepEqual(e.detail, { detail });
      }
      assert.throws(() => c.releaseReceived('1', 0), TypeError);
      assert.equal(c.releaseReceived(0, 0), undefined);
      assert.equal(c.releaseReceived(0, 4096), undefined);
      assert.equal(streams().length, 1);

      assert.equal(c.releaseReceived(4194304, 0), undefined);
      await r.collect(() => streams().length >= 2, 'the second streams frame');
      assert.equal(streams()[1][1][0], 2);
      // The first frame's charge went back: only the second one's is left to give.
      assert.equal(thrown(() => c.releaseReceived(4194305, 0)).detail.detail, credit(4194305, 0, 4194304, 0));

      // After the end the credit is still booked (and the connection ignores it).
      c.disconnect();
      assert.equal(c.releaseReceived(4194304, 0), undefined);
      assert.equal(thrown(() => c.releaseReceived(1, 0)).detail.detail, credit(1, 0, 0, 0));
    } finally {
      await peer.stop();
    }
  });

test('datagrams both ways; too large; a peer without datagrams', async () => {
  const peer = await startPeer();
  const mute = await startPeer(['--no-datagrams']);
  try {
    const { connection: c, receiver: r } = await connectTo(ep, peer);
    // Datagrams may be lost, on loopback too when its buffers are full: each is sent again
    // until it has arrived. The peer echoes what it gets.
    const has = (text) => r.datagrams.some((d) => d.toString() === text);
    const resend = async (text, send) => {
      while (!has(text)) {
        send();
        const seen = r.notifies;
        await r.waitNotify(seen, 2000).catch(() => {});
        r.drain();
      }
    };
    const from = peer.mark();
    assert.equal(c.sendDatagram(Buffer.from('ping')), undefined);
    await resend('ping', () => c.sendDatagram(Buffer.from('ping')));
    await peer.waitLine(`datagram 4 ${Buffer.from('ping').toString('hex')}`, { from });
    await resend('from the peer', () => peer.command(`datagram ${Buffer.from('from the peer').toString('hex')}`));
    assert.ok(r.datagrams.every((d) => ['ping', 'from the peer'].includes(d.toString())));
    assert.equal(r.messages.length, 0);

    const max = c.maxDatagramSize();
    assert.ok(Number.isInteger(max) && max > 0, `maxDatagramSize ${max}`);
    assert.ok(Number.isInteger(c.datagramSendBufferSpace()));
    const e = thrown(() => c.sendDatagram(Buffer.alloc(max + 1)));
    assert.equal(e.code, 'DatagramTooLarge');
    assert.deepEqual(Object.entries(e.detail), [['size', max + 1], ['max', max]]);
    assert.equal(e.message, `datagram of ${max + 1} bytes exceeds the ${max}-byte path limit`);
    assert.equal(c.sendDatagram(Buffer.alloc(max)), undefined);
    c.disconnect();

    const { connection: m } = await connectTo(ep, mute);
    assert.equal(m.maxDatagramSize(), null);
    const u = thrown(() => m.sendDatagram(Buffer.from('x')));
    assert.equal(u.code, 'DatagramsUnsupported');
    assert.deepEqual(u.detail, {});
    m.disconnect();
  } finally {
    await peer.stop();
    await mute.stop();
  }
});
