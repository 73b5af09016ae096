'use strict';
// Soak: one endpoint connects to the facility's test peer on loopback and disconnects, over
// and over. Every cycle is checked whole: the connect resolves, the peer reports the
// handshake, a frame sent on the rpc channel comes back through the inbox, and after
// disconnect() the inbox reports the local close once and the peer sees "client disconnect".
// After a warm-up, the process's active handles, threads and descriptors must come back to
// their count, its JavaScript heap (after a collection) grow by less than kHeapGrowthKb and
// its resident memory by less than kRssGrowthKb (the heap and the allocator move by a few
// MiB on their own; a leak of a couple of KiB a cycle shows over thousands of cycles).
//
// The cycles run in a child node whose standard error (the core's log lines, about a dozen
// a cycle) is counted and only its end kept for a failure report.
//
// MIREL_SOAK_CONNECTS sets the number of cycles (default 10000); the run also ends after
// MIREL_SOAK_CONNECT_SECONDS (default 150), whichever comes first.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { spawn } = require('node:child_process');

const kCycles = Number(process.env.MIREL_SOAK_CONNECTS) || 10000;
const kSeconds = Number(process.env.MIREL_SOAK_CONNECT_SECONDS) || 150;
const kWarmUp = Math.min(1000, Math.floor(kCycles / 4));
const kHeapGrowthKb = 1024;
const kRssGrowthKb = 16384;

const threads = () => Number(/^Threads:\s+(\d+)/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);

function usage() {
  global.gc();
  const m = process.memoryUsage();
  return {
    handles: process.getActiveResourcesInfo().length,
    threads: threads(),
    fds: fs.readdirSync('/proc/self/fd').length,
    heapKb: Math.round(m.heapUsed / 1024),
    rssKb: Math.round(m.rss / 1024),
  };
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const same = (a, b) => a.handles === b.handles && a.fds === b.fds && a.threads === b.threads;
const above = (a, b) => a.handles > b.handles || a.fds > b.fds || a.threads > b.threads;

// The cycles, in the child. Returns what the parent checks.
async function cycles() {
  const { startPeer } = require('./peer');
  const { bindEndpoint, connectTo } = require('./connection');
  const peer = await startPeer();
  const ep = await bindEndpoint();
  const started = Date.now();
  const out = { cycles: 0, bytesChecked: 0, base: null, end: null, samples: [] };
  try {
    while (out.cycles < kCycles && Date.now() - started < kSeconds * 1000) {
      const n = out.cycles + 1;
      // The peer's lines of earlier cycles are not needed again: keeping them would grow
      // this process by the soak's own bookkeeping.
      peer.lines.length = 0;
      const { connection: c, receiver: r } = await connectTo(ep, peer);
      await peer.waitLine('accepted ');
      const payload = Buffer.from(`cycle ${n}`);
      await c.send('rpc', payload);
      await r.collect((x) => x.messages.length > 0, `cycle ${n}: the echo`);
      assert.equal(r.messages.length, 1, `cycle ${n}`);
      assert.equal(r.messages[0][0], 'rpc', `cycle ${n}`);
      assert.deepEqual(r.messages[0][1], payload, `cycle ${n}`);
      c.releaseReceived(r.charge.data, r.charge.control);
      out.bytesChecked += payload.length;
      c.disconnect();
      await r.collect((x) => x.closed.length > 0, `cycle ${n}: the close`);
      assert.deepEqual(r.closed, [{ kind: 'locallyClosed' }], `cycle ${n}`);
      await peer.waitLine('closed 0 (client disconnect)');
      out.cycles = n;
      if (n === kWarmUp) {
        // Closes settle on later turns of the loop: the count once it holds still.
        let prev = usage();
        for (let i = 0; i < 50; i++) {
          await pause(20);
          const now = usage();
          if (same(now, prev)) break;
          prev = now;
        }
        out.base = prev;
      }
      if (out.base && n % 1000 === 0) out.samples.push({ cycles: n, ...usage() });
    }
    out.seconds = (Date.now() - started) / 1000;
    assert.equal(peer.exited, null, 'the test peer ended');
    // Compared while the endpoint and the peer still run, as at the warm-up point.
    if (out.base) {
      out.end = usage();
      for (let i = 0; i < 250 && above(out.end, out.base); i++) {
        await pause(20);
        out.end = usage();
      }
    }
  } finally {
    ep.shutdown();
    await ep.waitShutdown();
    await peer.stop();
  }
  return out;
}

if (process.env.MIREL_SOAK_CHILD) {
  cycles().then((out) => {
    process.stdout.write(`${JSON.stringify(out)}\n`);
  }, (e) => {
    process.stdout.write(`${JSON.stringify({ error: String(e && e.stack ? e.stack : e) })}\n`);
    process.exitCode = 1;
  });
} else {
  test(`connect/disconnect cycles (up to ${kCycles} in ${kSeconds} s)`, async (t) => {
    const child = spawn(process.execPath, ['--expose-gc', __filename], {
      env: { ...process.env, MIREL_SOAK_CHILD: '1' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let logLines = 0;
    let logTail = [];
    child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
    child.stderr.setEncoding('utf8').on('data', (d) => {
      const lines = d.split('\n');
      logLines += lines.length - 1;
      logTail = logTail.concat(lines).slice(-40);
    });
    const [code, signal] = await new Promise((resolve) => child.on('close', (c, s) => resolve([c, s])));
    const why = () => `exit ${code} ${signal || ''}; the child's last log lines:\n${logTail.join('\n')}`;
    let out;
    try {
      out = JSON.parse(stdout.trim().split('\n').pop());
    } catch {
      assert.fail(`the child gave no result; ${why()}`);
    }
    assert.equal(out.error, undefined, `${out.error}\n${why()}`);
    assert.equal(code, 0, why());
    t.diagnostic(`${out.cycles} cycles in ${out.seconds.toFixed(1)} s ` +
      `(${(out.seconds * 1000 / out.cycles).toFixed(2)} ms each), ${out.bytesChecked} bytes checked, ` +
      `${logLines} log lines`);
    assert.ok(out.base, `fewer than the ${kWarmUp} warm-up cycles ran`);
    const { base, end } = out;
    t.diagnostic(`at cycle ${kWarmUp}: ${JSON.stringify(base)}; at the end: ${JSON.stringify(end)}`);
    for (const s of out.samples) t.diagnostic(`at cycle ${s.cycles}: ${JSON.stringify(s)}`);
    assert.ok(end.handles <= base.handles, 'active handles grew');
    assert.ok(end.threads <= base.threads, 'threads grew');
    assert.ok(end.fds <= base.fds, 'descriptors grew');
    assert.ok(end.heapKb - base.heapKb < kHeapGrowthKb, `the heap grew from ${base.heapKb} kB to ${end.heapKb} kB`);
    // (A sanitizer's quarantine of freed blocks grows the process by design.)
    if (!process.env.MIREL_SANITIZED) {
      assert.ok(end.rssKb - base.rssKb < kRssGrowthKb, `memory grew from ${base.rssKb} kB to ${end.rssKb} kB`);
    }
  });
}
