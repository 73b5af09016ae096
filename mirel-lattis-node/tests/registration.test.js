'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { product, testing } = require('./helpers');

const m = require(product);

const methods = {
  LattisEndpoint: ['connect', 'enableLocalDiscovery', 'isClosed', 'networkChange', 'nodeId', 'peerRelay',
    'setPeerHint', 'shutdown', 'waitShutdown'],
  LattisConnection: ['closeReason', 'connectTelemetry', 'datagramSendBufferSpace', 'disconnect', 'isDirect', 'isLan',
    'maxDatagramSize', 'openChannel', 'releaseReceived', 'remoteNodeId', 'send', 'sendDatagram'],
  LattisInbox: ['dispose', 'drain'],
  LattisCancelToken: ['cancel', 'isCancelled'],
};

test('the module registers exactly four classes and the function', () => {
  assert.deepEqual(Object.keys(m), ['LattisEndpoint', 'LattisConnection', 'LattisInbox', 'LattisCancelToken',
    'nodeIdForSecretKey']);
  assert.equal(typeof m.nodeIdForSecretKey, 'function');
  assert.equal(m.LattisEndpoint.name, 'LattisEndpoint');
});

test('each prototype has its methods in registration order, writable, enumerable and configurable', () => {
  for (const [cls, names] of Object.entries(methods)) {
    const proto = m[cls].prototype;
    assert.deepEqual(Object.getOwnPropertyNames(proto).filter((n) => n !== 'constructor'), names, cls);
    for (const name of names) {
      const d = Object.getOwnPropertyDescriptor(proto, name);
      assert.equal(typeof d.value, 'function');
      assert.equal(d.value.name, name);
      assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true], `${cls}.${name}`);
    }
  }
});

test('bind is a static property with no attribute', () => {
  const d = Object.getOwnPropertyDescriptor(m.LattisEndpoint, 'bind');
  assert.equal(typeof d.value, 'function');
  assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, false, false]);
  assert.equal(Object.getOwnPropertyDescriptor(m.LattisEndpoint.prototype, 'bind'), undefined);
});

test('the product exports only the Node-API entry points; the test build adds only its export', () => {
  const symbols = execFileSync('nm', ['-D', '--defined-only', product], { encoding: 'utf8' })
    .trim().split('\n').map((l) => l.split(' ').pop()).sort();
  assert.deepEqual(symbols, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
  assert.deepEqual(Object.keys(require(testing)).filter((k) => !(k in m)), ['__testing']);
  assert.equal(m.__testing, undefined);
});

test('new on the endpoint and connection classes is refused whatever its arguments', () => {
  for (const cls of [m.LattisEndpoint, m.LattisConnection]) {
    for (const args of [[], [{}], [Buffer.alloc(32)]]) {
      assert.throws(() => new cls(...args), { message: 'Class contains no `constructor`, can not new it!' });
    }
  }
});

test('receivers and instances are checked by tag and never crash', () => {
  const token = new m.LattisCancelToken();
  const inbox = new m.LattisInbox(() => {});
  const named = (struct) => ({ name: 'TypeError', message: `expected an instance of ${struct}` });
  assert.throws(() => m.LattisInbox.prototype.drain.call(token), named('JsLattisInbox'));
  assert.throws(() => m.LattisConnection.prototype.send.call(inbox, 'rpc', Buffer.from('x')), named('JsLattisConnection'));
  for (const cls of Object.keys(methods)) {
    const fake = Object.create(m[cls].prototype);
    for (const name of methods[cls]) {
      assert.throws(() => fake[name](), { name: 'TypeError' }, `${cls}.${name}`);
    }
  }
  for (const receiver of [undefined, null, 42, 'x', {}]) {
    assert.throws(() => m.LattisCancelToken.prototype.cancel.call(receiver), named('JsLattisCancelToken'));
  }
  inbox.dispose();
});

test('the inbox and token constructors need new', () => {
  assert.throws(() => m.LattisCancelToken(), { name: 'TypeError' });
  assert.throws(() => m.LattisInbox(() => {}), { name: 'TypeError' });
});
