'use strict';
// A Worker's connection, flooded by the test peer, ends with the Worker when it is
// terminated mid-flood; the main thread's own connection to the same peer goes on.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { product, testing } = require('./helpers');
const { startPeer } = require('./peer');
const { bindEndpoint, connectTo } = require('./connection');

const workerSource = `
  const { parentPort, workerData } = require('node:worker_threads');
  const m = require(workerData.module);
  // Nothing of the module keeps a thread's event loop alive; this Worker lives until it
  // is terminated.
  setInterval(() => {}, 60000);
  (async () => {
    const ep = await m.LattisEndpoint.bind({ secretKey: require('node:crypto').randomBytes(32),
      relayMode: { kind: 'disabled' } });
    let pending = false;
    let wake = null;
    const inbox = new m.LattisInbox(() => {
      pending = true;
      if (wake) wake();
    });
    const c = await ep.connect(workerData.target, { localDiscovery: false, zeroRttEarlyOpen: false }, inbox);
    parentPort.postMessage('connected');
    let told = false;
    for (;;) {
      if (!pending) await new Promise((r) => { wake = r; });
      wake = null;
      pending = false;
      const b = inbox.drain();
      c.releaseReceived(b.charge.data, b.charge.control);
      if (b.messages.length > 0 && !told) {
        told = true;
        parentPort.postMessage('flooded');
      }
    }
  })();`;

test('a Worker terminated mid-flood: its connection ends at the peer, the main thread\'s goes on', async () => {
  const peer = await startPeer();
  const ep = await bindEndpoint();
  try {
    const { connection: main, receiver } = await connectTo(ep, peer);
    // The main connection's channels are all open before the Worker's, so the peer's
    // "frames" command below goes to the Worker's streams channel (the latest).
    await peer.waitLine(/^stream 15 /);
    const beforeWorker = peer.mark();
    const worker = new Worker(workerSource, { eval: true, workerData: { module: product, target: peer.peerAddr() } });
    const messages = [];
    const waiters = new Set();
    let failed = null;
    const wakeAll = () => { for (const w of [...waiters]) w(); };
    worker.on('message', (msg) => {
      messages.push(msg);
      wakeAll();
    });
    worker.on('error', (e) => {
      failed = e;
      wakeAll();
    });
    const next = (what) => new Promise((resolve, reject) => {
      const check = () => {
        if (!failed && !messages.includes(what)) return;
        waiters.delete(check);
        if (failed) reject(failed);
        else resolve();
      };
      waiters.add(check);
      check();
    });
    await next('connected');
    await peer.waitLine(/^stream 12 /, { from: beforeWorker });
    peer.command('frames 12 200000 1024');
    await next('flooded');
    const terminated = peer.mark();
    await worker.terminate();

    // The Worker's connection is closed by its end, not left to the 20 s idle time-out: by
    // its connection object's finalizer ("client dropped"), its endpoint's ("endpoint
    // closed"), or, when a drain of the flood was under way as the Worker's environment went
    // away, by the inbox closing the connection after that drain failed ("client closed").
    const closed = await peer.waitLine(/^closed /, { from: terminated });
    assert.match(closed, /^closed 0 \((client dropped|endpoint closed|client closed)\)$/);

    assert.equal(main.closeReason(), null);
    const sends = [];
    for (let i = 0; i < 20; i++) sends.push(main.send('rpc', Buffer.from(`after ${i}`)));
    await Promise.all(sends);
    await receiver.collect((r) => r.messages.length >= 20, 'the echoes');
    assert.deepEqual(receiver.messages.map(([, b]) => b.toString()), Array.from({ length: 20 }, (_, i) => `after ${i}`));
    main.disconnect();
  } finally {
    ep.shutdown();
    await peer.stop();
  }
});

// The module's code stays loaded after the only environment that loaded it has ended:
// the runtimes' threads still run it while they finish that environment's connection.
test('a module loaded by a Worker alone outlives the Worker that ended with an open connection', async () => {
  const peer = await startPeer();
  try {
    const from = peer.mark();
    const r = await new Promise((resolve) => {
      const child = require('node:child_process').spawn(process.execPath, ['-e', `
        const { Worker } = require('node:worker_threads');
        const w = new Worker(${JSON.stringify(`
          const { parentPort, workerData } = require('node:worker_threads');
          const m = require(workerData.module);
          (async () => {
            const ep = await m.LattisEndpoint.bind({ secretKey: require('node:crypto').randomBytes(32),
              relayMode: { kind: 'disabled' } });
            globalThis.kept = await ep.connect(workerData.target, { localDiscovery: false, zeroRttEarlyOpen: false },
              new m.LattisInbox(() => {}));
            parentPort.postMessage('connected');
          })();`)}, { eval: true, workerData: { module: process.env.MODULE, target: ${JSON.stringify(peer.peerAddr())} } });
        w.on('message', () => console.log('connected'));
        // Stays until its parent closes standard input.
        w.on('exit', () => process.stdin.resume());`], { env: { ...process.env, MODULE: testing }, stdio: ['pipe', 'pipe', 'pipe'] });
      let stdout = '';
      let stderr = '';
      child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
      child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
      child.on('close', (status, signal) => resolve({ status, signal, stdout, stderr }));
      // Once the Worker's connection has ended at the peer, the process may end.
      peer.waitLine(/^closed /, { from }).finally(() => child.stdin.end());
    });
    assert.equal(r.signal, null, r.stderr);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, 'connected\n');
    assert.match(peer.linesMatching(/^closed /, from)[0], /^closed 0 \((client dropped|endpoint closed)\)$/);
  } finally {
    await peer.stop();
  }
});
