'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { testing } = require('./helpers');

const t = require(testing).__testing;

test('each core error becomes an Error with its message, code and detail keys in order', () => {
  const want = [
    ['invalid argument: bad input', 'InvalidArgument', { detail: 'bad input' }],
    ['connect timed out', 'Timeout', { operation: 'connect' }],
    ['connect failed: handshake: refused', 'ConnectFailed', { detail: 'handshake: refused' }],
    [null, 'Cancelled', {}],
    ['stream failed: could not open the rpc channel', 'StreamFailed', { detail: 'could not open the rpc channel' }],
    [null, 'ConnectionClosed', { reason: { kind: 'peerClosed', code: 7, reason: 'bye' } }],
    [null, 'EndpointClosed', {}],
    ['message of 5242880 bytes exceeds the 4194304-byte limit', 'MessageTooLarge', { size: 5242880, max: 4194304 }],
    [null, 'DatagramTooLarge', { size: 2000, max: 1200 }],
    [null, 'DatagramsUnsupported', {}],
    ['internal error: panic in send', 'Internal', { detail: 'panic in send' }],
  ];
  const errors = t.sampleErrors();
  assert.equal(errors.length, want.length);
  errors.forEach((e, i) => {
    const [message, code, detail] = want[i];
    assert.ok(e instanceof Error);
    if (message !== null) assert.equal(e.message, message);
    assert.ok(e.message.length > 0);
    assert.equal(e.code, code);
    assert.deepEqual(e.detail, detail);
    assert.deepEqual(Object.keys(e.detail), Object.keys(detail), code);
  });
  assert.deepEqual(Object.keys(errors[5].detail.reason), ['kind', 'code', 'reason']);
});

test('close-reason objects carry exactly their keys, in order', () => {
  const want = [
    { kind: 'locallyClosed' },
    { kind: 'peerClosed', code: 18446744073709551616, reason: 'gone' },
    { kind: 'timedOut' },
    { kind: 'reset' },
    { kind: 'endpointClosed' },
    { kind: 'other', message: 'inbox disposed' },
  ];
  const got = t.sampleCloseReasons();
  assert.deepEqual(got, want);
  got.forEach((o, i) => assert.deepEqual(Object.keys(o), Object.keys(want[i])));
  assert.notEqual(t.sampleCloseReasons()[0], got[0]);
});
