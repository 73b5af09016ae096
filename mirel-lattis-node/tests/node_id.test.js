'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { product } = require('./helpers');

const { nodeIdForSecretKey } = require(product);

test('the node id of RFC 8032 test vector 1', () => {
  const secret = Buffer.from('9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60', 'hex');
  const id = 'd75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a';
  assert.equal(nodeIdForSecretKey(secret), id);
  assert.equal(nodeIdForSecretKey(new Uint8Array(secret)), id);
  assert.equal(nodeIdForSecretKey(secret), id);
});

test('keys of other lengths are InvalidArgument with the core text', () => {
  for (const n of [0, 31, 33]) {
    assert.throws(() => nodeIdForSecretKey(Buffer.alloc(n)), (e) => {
      assert.equal(e.code, 'InvalidArgument');
      assert.equal(e.message, `invalid argument: secret key must be 32 bytes, got ${n}`);
      assert.deepEqual(Object.keys(e.detail), ['detail']);
      assert.equal(e.detail.detail, `secret key must be 32 bytes, got ${n}`);
      return true;
    });
  }
});

test('a string is a conversion failure without a code', () => {
  for (const bad of ['00'.repeat(32), undefined, 32, [1, 2]]) {
    assert.throws(() => nodeIdForSecretKey(bad), (e) => {
      assert.equal(e.name, 'TypeError');
      assert.equal(e.message, 'expected a Buffer');
      assert.equal(e.code, undefined);
      return true;
    });
  }
});
