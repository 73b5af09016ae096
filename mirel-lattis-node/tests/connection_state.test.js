'use strict';
// A LattisConnection's state and its three ends against the facility's test peer on
// loopback: disconnect, the peer's close, and the endpoint's shutdown; what the getters,
// the inbox and later sends say afterwards, and what the peer sees.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startPeer } = require('./peer');
const { bindEndpoint, connectTo, thrown, rejection } = require('./connection');

let peer;
test.before(async () => {
  peer = await startPeer();
});
test.after(async () => {
  await peer.stop();
});

test('an open connection: the peer\'s id, a direct path on the local network, no close reason', async () => {
  const ep = await bindEndpoint();
  try {
    const { connection: c } = await connectTo(ep, peer);
    assert.equal(c.remoteNodeId(), peer.nodeId);
    assert.equal(c.isDirect(), true);
    assert.equal(c.isLan(), true);
    assert.equal(c.closeReason(), null);
    c.disconnect();
    // The id is still known after the end.
    assert.equal(c.remoteNodeId(), peer.nodeId);
  } finally {
    ep.shutdown();
  }
});

test('disconnect: locally closed, reported once, getters false, sends refused, the peer told', async () => {
  const ep = await bindEndpoint();
  try {
    const { connection: c, receiver: r } = await connectTo(ep, peer);
    const from = peer.mark();
    c.disconnect();
    c.disconnect();
    assert.deepEqual(c.closeReason(), { kind: 'locallyClosed' });
    assert.equal(c.isDirect(), false);
    assert.equal(c.isLan(), false);
    await r.collect((x) => x.closed.length > 0, 'the close');
    assert.deepEqual(r.closed, [{ kind: 'locallyClosed' }]);
    // Reported once: later drains have no closed key.
    assert.equal('closed' in r.inbox.drain(), false);

    const closed = { code: 'ConnectionClosed', detail: { reason: { kind: 'locallyClosed' } } };
    const checkClosed = (e) => {
      assert.equal(e.code, closed.code);
      assert.deepEqual(e.detail, closed.detail);
      assert.equal(e.message, 'connection closed: LocallyClosed');
    };
    checkClosed(await rejection(c.send('rpc', Buffer.from('late'))));
    checkClosed(await rejection(c.openChannel('streams')));
    checkClosed(thrown(() => c.sendDatagram(Buffer.from('late'))));
    await peer.waitLine('closed 0 (client disconnect)', { from });
  } finally {
    ep.shutdown();
  }
});

test('the peer\'s close: the reason with its code and text, in key order', async () => {
  const ep = await bindEndpoint();
  const closer = await startPeer();
  try {
    const { connection: c, receiver: r } = await connectTo(ep, closer);
    // The peer closes the connections it has accepted.
    await closer.waitLine('accepted ');
    closer.command('close 7 bye');
    await r.collect((x) => x.closed.length > 0, 'the peer\'s close');
    assert.deepEqual(Object.entries(r.closed[0]), [['kind', 'peerClosed'], ['code', 7], ['reason', 'bye']]);
    assert.deepEqual(Object.entries(c.closeReason()), [['kind', 'peerClosed'], ['code', 7], ['reason', 'bye']]);
    const e = await rejection(c.send('rpc', Buffer.from('late')));
    assert.equal(e.code, 'ConnectionClosed');
    assert.deepEqual(e.detail, { reason: { kind: 'peerClosed', code: 7, reason: 'bye' } });
  } finally {
    ep.shutdown();
    await closer.stop();
  }
});

test('the endpoint\'s shutdown ends its live connection as endpointClosed; the peer hears "endpoint closed"', async () => {
  const ep = await bindEndpoint();
  const { connection: c, receiver: r } = await connectTo(ep, peer);
  const from = peer.mark();
  ep.shutdown();
  await r.collect((x) => x.closed.length > 0, 'the close');
  assert.deepEqual(r.closed, [{ kind: 'endpointClosed' }]);
  assert.deepEqual(c.closeReason(), { kind: 'endpointClosed' });
  await peer.waitLine('closed 0 (endpoint closed)', { from });
  await ep.waitShutdown();
  const e = await rejection(c.send('control', Buffer.from('late')));
  assert.equal(e.code, 'ConnectionClosed');
  assert.deepEqual(e.detail, { reason: { kind: 'endpointClosed' } });
});
