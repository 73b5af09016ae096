'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { product } = require('./helpers');

const { LattisEndpoint, nodeIdForSecretKey } = require(product);
const peerId = nodeIdForSecretKey(Buffer.alloc(32, 9));

function thrown(fn) {
  try {
    fn();
  } catch (e) {
    return e;
  }
  return assert.fail('did not throw');
}

test('setPeerHint checks its arguments and records a good hint; peerRelay is the relay a peer was seen through', async () => {
  const ep = await LattisEndpoint.bind({ secretKey: Buffer.alloc(32, 7), relayMode: { kind: 'disabled' } });
  try {
    const bad = [
      [[peerId, null, [], 1.5], 'ageMs must be an integer in 0..=9007199254740991, got 1.5'],
      [[peerId, null, [], -1], 'ageMs must be an integer in 0..=9007199254740991, got -1'],
      [[peerId, undefined, ['nope'], 0], 'direct address "nope": invalid socket address syntax'],
      [['garbage', null, ['127.0.0.1:4000'], 0], /^node id: /],
      [[peerId, 'not a url', [], 0], /./],
    ];
    for (const [args, text] of bad) {
      const e = thrown(() => ep.setPeerHint(...args));
      assert.equal(e.code, 'InvalidArgument', JSON.stringify(args));
      if (typeof text === 'string') assert.equal(e.detail.detail, text);
      else assert.match(e.detail.detail, text);
    }
    // Wrong types are conversion failures, thrown before the core sees anything.
    assert.throws(() => ep.setPeerHint(peerId, null, '127.0.0.1:4000', 0), TypeError);
    assert.throws(() => ep.setPeerHint(peerId, null, [], '5'), TypeError);

    assert.equal(ep.setPeerHint(peerId, null, ['127.0.0.1:4000', '[::1]:4000'], 0), undefined);
    assert.equal(ep.setPeerHint(peerId, 'https://relay.example.test', ['127.0.0.1:4000'], 9007199254740991), undefined);
    // A hint is not an observation: the peer was seen through no relay.
    assert.equal(ep.peerRelay(peerId), null);
    assert.equal(ep.peerRelay('garbage'), null);
    assert.equal(ep.peerRelay(''), null);
    assert.throws(() => ep.peerRelay(7), TypeError);
  } finally {
    await ep.waitShutdown();
  }
});
