'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { testing, until } = require('./helpers');

const m = require(testing);
const t = m.__testing;

test('a fresh inbox drains an empty batch of exactly this shape', () => {
  const inbox = new m.LattisInbox(() => {});
  const batch = inbox.drain();
  assert.deepEqual(Object.keys(batch), ['messages', 'datagrams', 'datagramsDropped', 'charge']);
  assert.deepEqual(batch, { messages: [], datagrams: [], datagramsDropped: 0, charge: { data: 0, control: 0 } });
  assert.deepEqual(Object.keys(batch.charge), ['data', 'control']);
  assert.deepEqual(inbox.drain(null), batch);
  assert.deepEqual(inbox.drain({}), batch);
  assert.deepEqual(inbox.drain({ datagrams: undefined }), batch);
});

test('drain options are converted strictly', () => {
  const inbox = new m.LattisInbox(() => {});
  for (const bad of [{ datagrams: 1 }, { datagrams: null }, { datagrams: 'false' }]) {
    assert.throws(() => inbox.drain(bad), { name: 'TypeError', message: 'expected a boolean on DrainOptions.datagrams' });
  }
  assert.throws(() => inbox.drain(5), { name: 'TypeError' });
});

test('notify must be a function: the coded InvalidArgument of the binding layer', () => {
  for (const bad of [42, undefined, 'f', {}]) {
    assert.throws(() => new m.LattisInbox(bad), (e) => {
      assert.equal(e.code, 'InvalidArgument');
      assert.match(e.detail.detail, /^notify: .+/);
      assert.equal(e.message, `invalid argument: ${e.detail.detail}`);
      return true;
    });
  }
});

test('a flood fed from native threads gives one notify per drain cycle', async () => {
  let notified = 0;
  const inbox = new m.LattisInbox(() => { notified += 1; });
  const frames = 20000;
  t.feedInbox(inbox, { count: frames, size: 16, threads: 4, channel: 'httpTunnel' });
  const got = [];
  let drains = 0;
  let seen = 0;
  while (got.length < frames) {
    await until(() => notified > seen, 'a notify');
    seen = notified;
    const batch = inbox.drain();
    drains += 1;
    for (const [name, buf] of batch.messages) {
      assert.equal(name, 'httpTunnel');
      assert.ok(Buffer.isBuffer(buf));
      assert.equal(buf.length, 16);
      got.push(buf);
    }
    assert.equal(batch.charge.data, batch.messages.length * 256);
    assert.equal(batch.charge.control, 0);
  }
  assert.equal(got.length, frames);
  assert.ok(notified <= drains + 1, `${notified} notifies for ${drains} drains`);
  inbox.dispose();
});

test('datagrams: capped, kept back on request, then handed out with the dropped count', async () => {
  let notified = 0;
  const inbox = new m.LattisInbox(() => { notified += 1; });
  await t.feedInbox(inbox, { count: 2049, size: 1, datagrams: true });
  let batch = inbox.drain({ datagrams: false });
  assert.equal(batch.datagrams.length, 0);
  assert.equal(batch.datagramsDropped, 0);
  batch = inbox.drain({ datagrams: true });
  assert.equal(batch.datagrams.length, 2048);
  assert.equal(batch.datagramsDropped, 1);
  assert.ok(batch.datagrams.every((d, i) => Buffer.isBuffer(d) && d.length === 1 && d[0] === ((i + 1) & 0xff)));
  assert.equal(inbox.drain().datagramsDropped, 0);
  inbox.dispose();
});

test('the end is reported once, with the frames still queued, as a close-reason object', () => {
  const inbox = new m.LattisInbox(() => {});
  t.attachInbox(inbox);
  t.feedInbox(inbox, { count: 3, size: 5, channel: 'control', sync: true });
  t.feedInbox(inbox, { count: 2, size: 5, datagrams: true, sync: true });
  t.closeInbox(inbox, 'bye');
  t.feedInbox(inbox, { count: 1, size: 5, sync: true });  // after the end: not queued
  const batch = inbox.drain({ datagrams: false });
  assert.deepEqual(Object.keys(batch), ['messages', 'datagrams', 'datagramsDropped', 'charge', 'closed']);
  assert.equal(batch.messages.length, 3);
  assert.ok(batch.messages.every(([name, buf]) => name === 'control' && buf.length === 5));
  assert.deepEqual(batch.charge, { data: 0, control: 3 * 4096 });
  assert.equal(batch.datagramsDropped, 2);
  assert.deepEqual(batch.closed, { kind: 'other', message: 'bye' });
  assert.deepEqual(Object.keys(batch.closed), ['kind', 'message']);
  assert.equal('closed' in inbox.drain(), false);
});

test('dispose is idempotent, drains are empty afterwards and notify can be collected', async () => {
  let inbox = new m.LattisInbox(() => {});
  t.attachInbox(inbox);
  let notify = () => {};
  const ref = new WeakRef(notify);
  const held = new m.LattisInbox(notify);
  notify = null;
  t.feedInbox(held, { count: 10, size: 4 });
  held.dispose();
  held.dispose();
  assert.deepEqual(held.drain(), { messages: [], datagrams: [], datagramsDropped: 0, charge: { data: 0, control: 0 } });
  await until(() => { global.gc(); return ref.deref() === undefined; }, 'notify to be collected');
  inbox.dispose();
  inbox = null;
});
