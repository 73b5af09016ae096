'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { runChild } = require('./helpers');

// Each unexpected failure is reported with the panic line and as Internal, and the module
// stays usable. Run in a child process so its standard error can be read.
test('a failing body, future, conversion and listener call are reported as Internal', () => {
  const r = runChild(`
    const m = require(process.env.MODULE);
    const t = m.__testing;
    const out = {};
    const shape = (e) => ({ name: e.name, message: e.message, code: e.code, detail: e.detail });
    (async () => {
      t.failNext('body', 'syncOp');
      try { t.syncOp('syncOp'); } catch (e) { out.body = shape(e); }
      out.bodyAfter = t.syncOp('syncOp');
      t.failNext('future', 'asyncOp');
      try { await t.asyncOp('asyncOp', 1); } catch (e) { out.future = shape(e); }
      t.failNext('convert', 'asyncOp');
      try { await t.asyncOp('asyncOp', 2); } catch (e) { out.convert = shape(e); }
      out.asyncAfter = await t.asyncOp('asyncOp', 3);
      t.failNext('body', 'dispose');
      const inbox = new m.LattisInbox(() => {});
      try { inbox.dispose(); } catch (e) { out.dispose = shape(e); }
      t.failNext('body', 'drain');
      try { inbox.drain(); } catch (e) { out.drain = shape(e); }
      out.drainAfter = inbox.drain().messages.length;
      const fed = new m.LattisInbox(() => {});
      t.feedInbox(fed, { count: 2, size: 3, sync: true });
      t.failNext('convert', 'drain');
      try { fed.drain(); } catch (e) { out.build = { name: e.name, code: e.code }; }
      out.buildAfter = fed.drain().messages.length;
      t.failNext('convert', 'js_error');
      try { m.nodeIdForSecretKey(Buffer.alloc(1)); } catch (e) { out.fallback = shape(e); }
      t.failNext('body', 'cancel');
      const token = new m.LattisCancelToken();
      try { token.cancel(); } catch (e) { out.cancel = shape(e); }
      out.cancelled = token.isCancelled();
      console.log(JSON.stringify(out));
    })();
  `);
  assert.equal(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  const internal = (op) => ({ name: 'Error', message: `internal error: panic in ${op}`, code: 'Internal',
    detail: { detail: `panic in ${op}` } });
  assert.deepEqual(out.body, internal('syncOp'));
  assert.equal(out.bodyAfter, true);
  assert.deepEqual(out.future, internal('asyncOp'));
  assert.deepEqual(out.convert, internal('asyncOp'));
  assert.equal(out.asyncAfter, 3);
  assert.deepEqual(out.dispose, internal('dispose'));
  assert.deepEqual(out.drain, internal('drain'));
  assert.equal(out.drainAfter, 0);
  // A batch that cannot be built: the binding layer's error, and the inbox is disposed.
  assert.deepEqual(out.build, { name: 'Error' });  // no code
  assert.equal(out.buildAfter, 0);
  assert.match(r.stderr, /^\[lattis-node\] inbox drain failed; disposing the inbox and closing the connection$/m);
  assert.deepEqual(out.fallback, { name: 'Error', message: 'InvalidArgument: invalid argument: secret key must be 32 bytes, got 1' });
  assert.deepEqual(out.cancel, internal('cancel'));
  assert.equal(out.cancelled, false);
  for (const op of ['syncOp', 'asyncOp', 'dispose', 'drain', 'cancel']) {
    assert.match(r.stderr, new RegExp(`^\\[lattis-node\\] panic in ${op}; reported as Internal$`, 'm'));
  }
  assert.equal(r.stderr.match(/panic in asyncOp/g).length, 2);
});

test('a failing listener call writes the panic line and the next frame still arrives', () => {
  const r = runChild(`
    const m = require(process.env.MODULE);
    const t = m.__testing;
    let got = 0;
    const inbox = new m.LattisInbox(() => {
      got += inbox.drain().messages.length;
      if (got === 1) { console.log('one'); inbox.dispose(); }
    });
    t.failNext('listener', 'on_message');
    t.feedInbox(inbox, { count: 2, size: 3, listener: true });
    const keep = setInterval(() => { if (got === 1) clearInterval(keep); }, 5);
  `);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, 'one\n');
  assert.match(r.stderr, /^\[lattis-node\] panic in on_message; reported as Internal$/m);
});
