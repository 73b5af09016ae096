'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { product } = require('./helpers');

const { LattisEndpoint } = require(product);
const key = Buffer.alloc(32, 7);

async function rejection(config) {
  const p = LattisEndpoint.bind(config);
  assert.ok(p instanceof Promise);
  const e = await p.then(() => assert.fail('bind resolved'), (err) => err);
  assert.equal(e.code, 'InvalidArgument');
  assert.equal(e.message, `invalid argument: ${e.detail.detail}`);
  return e.detail.detail;
}

test('relay modes that do not map reject the Promise', async () => {
  const cases = [
    [{ kind: 'custom' }, 'custom relay mode needs urls'],
    [{ kind: 'custom', urls: [] }, 'custom relay mode needs at least one URL'],
    [{ kind: 'disabled', urls: [] }, 'relay mode "disabled" takes no urls'],
    [{ kind: 'default', urls: ['https://relay.invalid'] }, 'relay mode "default" takes no urls'],
    [{ kind: 'Default' }, 'unknown relay mode "Default"'],
    [{ kind: 'dis"abled\n' }, 'unknown relay mode "dis\\"abled\\n"'],
  ];
  for (const [relayMode, text] of cases) {
    assert.equal(await rejection({ secretKey: key, relayMode }), text, JSON.stringify(relayMode));
  }
});

test('a key of other than 32 bytes rejects', async () => {
  assert.equal(await rejection({ secretKey: Buffer.alloc(31), relayMode: { kind: 'disabled' } }),
    'secret key must be 32 bytes, got 31');
});

test('conversion failures throw and make no Promise', () => {
  const cases = [
    [{ relayMode: { kind: 'default' } }, 'Missing field `secretKey`'],
    [{ secretKey: key }, 'Missing field `relayMode`'],
    [{ secretKey: key, relayMode: {} }, 'Missing field `kind`'],
    [{ secretKey: 'k', relayMode: { kind: 'default' } }, 'expected a Buffer on EndpointConfigArg.secretKey'],
    [{ secretKey: key, relayMode: { kind: 1 } }, 'expected a string on RelayModeArg.kind'],
    [{ secretKey: key, relayMode: { kind: 'custom', urls: [1] } }, 'expected an array of strings on RelayModeArg.urls'],
    [{ secretKey: key, relayMode: { kind: 'custom', urls: null } }, 'expected an array of strings on RelayModeArg.urls'],
  ];
  for (const [config, message] of cases) {
    assert.throws(() => LattisEndpoint.bind(config), { name: 'TypeError', message });
  }
  assert.throws(() => LattisEndpoint.bind(), { name: 'TypeError' });
});

test('a bound endpoint: its node id, isClosed around shutdown, waitShutdown twice', async () => {
  const secret = Buffer.from('9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60', 'hex');
  const { nodeIdForSecretKey } = require(product);
  const ep = await LattisEndpoint.bind({ secretKey: secret, relayMode: { kind: 'disabled' } });
  assert.ok(ep instanceof LattisEndpoint);
  assert.equal(ep.nodeId(), nodeIdForSecretKey(secret));
  assert.equal(ep.isClosed(), false);
  ep.shutdown();
  assert.equal(ep.isClosed(), true);
  ep.shutdown();
  assert.equal(await ep.waitShutdown(), undefined);
  assert.equal(await ep.waitShutdown(), undefined);

  // waitShutdown on an open endpoint starts the shutdown itself.
  const other = await LattisEndpoint.bind({ secretKey: key, relayMode: { kind: 'disabled' } });
  assert.notEqual(other.nodeId(), ep.nodeId());
  const waiting = other.waitShutdown();
  assert.ok(waiting instanceof Promise);
  await waiting;
  assert.equal(other.isClosed(), true);
});
