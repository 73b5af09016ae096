'use strict';
// The Node-API module's connection against the QUIC facility alone, in the same run, on
// loopback with the facility's test peer:
//   - send: 256 MiB of 64 KiB frames on one channel sent through LattisConnection.send,
//     against the test peer's dialling side sending the same frames (--send-bytes); both
//     to a peer in counting mode, complete when it has counted every frame and byte;
//   - take: the same frames sent by the peer and taken in JavaScript with drain() and
//     releaseReceived (each frame's length and bytes checked), against the dialling side
//     reading them (--take-bytes); both timed from the peer's "frames" command;
//   - connect: LattisEndpoint.connect against the facility's own full handshake, timed
//     inside one running dialling process (--handshakes); each connect and each handshake
//     from a fresh endpoint (binding not timed), so neither resumes a session; median and
//     p99 of each, and the ratio of the medians.
// Rates and ratios (ours over the facility's) are printed per repeat, interleaved (which of
// the two runs first alternates), with the median and the range over the repeats and the
// load average around each part; a run that lost or garbled data is printed as incomplete.
//
// The dialling side's processes are started by a launcher process of their own, never by
// this one: starting a process from a process forks it, and the copy-on-write faults that
// follow in this one would slow the next measured run here (a connect right after a spawn
// took three times as long).
//
// Usage: node mirel_lattis_node_connection_bench.js <module> <mirel-p2p-test-peer> [send,take,connect]
const path = require('node:path');
const os = require('node:os');
const crypto = require('node:crypto');
const readline = require('node:readline');
const { spawn } = require('node:child_process');

const now = () => Number(process.hrtime.bigint()) / 1e6; // ms, the same clock in every process

// Launcher mode: starts the dialling side's processes on request, and reports each output
// line with the time it arrived, then the exit status and standard error.
if (process.argv[2] === '--launcher') {
  const program = process.argv[3];
  process.on('message', ({ id, args }) => {
    const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    readline.createInterface({ input: child.stdout }).on('line', (line) => process.send({ id, line, t: now() }));
    child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
    child.on('close', (status) => process.send({ id, status, stderr }));
  });
  process.on('disconnect', () => process.exit(0));
  return;
}

const [modulePath, peerProgram] = process.argv.slice(2);
if (!modulePath || !peerProgram) {
  console.error('usage: node mirel_lattis_node_connection_bench.js <mirel-lattis-node.linux-x64.node> <mirel-p2p-test-peer>');
  process.exit(2);
}
process.env.MIREL_P2P_TEST_PEER = peerProgram;
const { startPeer } = require(path.join(__dirname, '..', 'mirel-lattis-node', 'tests', 'peer.js'));
const m = require(modulePath);

const kFrame = 65536;
const kFrames = 4096;
const kBytes = kFrame * kFrames; // 256 MiB of payload
const kRepeats = 3;
const kConnects = 100; // per repeat and side, after one warm-up each
const kWindow = 8; // sends in flight from JavaScript
const MiB = 1 << 20;

const options = { localDiscovery: false, zeroRttEarlyOpen: false };

function bind() {
  return m.LattisEndpoint.bind({ secretKey: crypto.randomBytes(32), relayMode: { kind: 'disabled' } });
}

// An inbox whose notifications run `onNotify` (set per run); the connection is never
// captured by notify.
function newInbox() {
  const holder = { onNotify: () => {} };
  holder.inbox = new m.LattisInbox(() => holder.onNotify());
  return holder;
}

// The counting peer's totals, read with its "counts" command.
async function counts(peer) {
  const from = peer.mark();
  peer.command('counts');
  const [, frames, bytes] = (await peer.waitLine('counted ', { from })).split(' ');
  return { frames: Number(frames), bytes: Number(bytes) };
}

// The launcher process, started before anything is measured.
const launcher = {
  child: null,
  next: 1,
  runs: new Map(),
  start() {
    this.child = spawn(process.execPath, [__filename, '--launcher', peerProgram],
      { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
    this.child.on('message', (msg) => {
      const run = this.runs.get(msg.id);
      if (!run) return;
      if (msg.line !== undefined) {
        run.lines.push(msg.line);
        run.onLine(msg.line, msg.t);
      } else {
        this.runs.delete(msg.id);
        run.resolve({ status: msg.status, lines: run.lines, stderr: msg.stderr });
      }
    });
    this.child.on('exit', (code, signal) => {
      for (const run of this.runs.values()) run.resolve({ status: null, lines: run.lines, stderr: `launcher ended (${code ?? signal})` });
      this.runs.clear();
    });
  },
  stop() {
    if (this.child && this.child.connected) this.child.disconnect();
  },
};

// Runs the test peer's dialling side against `target` (from the launcher); resolves with
// its lines and exit status, and calls `onLine(line, ms)` as each line arrives.
function dialler(target, args, onLine = () => {}) {
  return new Promise((resolve) => {
    const id = launcher.next++;
    launcher.runs.set(id, { lines: [], onLine, resolve });
    launcher.child.send({ id, args: ['--secret', crypto.randomBytes(32).toString('hex'),
      '--dial', `${target.nodeId}@${target.addr}`, ...args] });
  });
}

async function oursSend(ep, counter) {
  const { inbox } = newInbox();
  const c = await ep.connect(counter.peerAddr(), options, inbox);
  await c.openChannel('streams');
  const before = await counts(counter);
  const frame = Buffer.alloc(kFrame, 0x2e);
  const start = now();
  let next = 0;
  const lane = async () => {
    while (next < kFrames) {
      next++;
      await c.send('streams', frame);
    }
  };
  await Promise.all(Array.from({ length: kWindow }, lane));
  let after = await counts(counter);
  while (after.bytes - before.bytes < kBytes) after = await counts(counter);
  const ms = now() - start;
  c.disconnect();
  const complete = after.bytes - before.bytes === kBytes && after.frames - before.frames === kFrames;
  return { ms, complete, what: `${after.frames - before.frames} frames, ${after.bytes - before.bytes} bytes counted` };
}

async function facilitySend(counter) {
  const before = await counts(counter);
  const r = await dialler(counter, ['--send-bytes', String(kBytes), '--frame-size', String(kFrame), '--tag', '12']);
  const after = await counts(counter);
  const done = r.lines.find((l) => l.startsWith('done '));
  const complete = r.status === 0 && done && done.split(' ')[1] === String(kBytes) &&
    after.bytes - before.bytes === kBytes && after.frames - before.frames === kFrames;
  return { ms: done ? Number(done.split(' ')[2]) : NaN, complete,
    what: `status ${r.status}, ${after.frames - before.frames} frames counted ${r.stderr.trim()}` };
}

async function oursTake(ep, counter) {
  const holder = newInbox();
  const from = counter.mark();
  const c = await ep.connect(counter.peerAddr(), options, holder.inbox);
  // Its streams channel is now the peer's latest stream 12.
  await counter.waitLine(/^stream 12 /, { from });
  const expected = Buffer.alloc(kFrame, 0x2e);
  let frames = 0;
  let good = 0;
  let resolveDone;
  const done = new Promise((r) => { resolveDone = r; });
  let start = 0;
  holder.onNotify = () => {
    const b = holder.inbox.drain();
    for (const [name, buf] of b.messages) {
      frames++;
      if (name === 'streams' && buf.length === kFrame && buf.equals(expected)) good++;
    }
    c.releaseReceived(b.charge.data, b.charge.control);
    if (frames >= kFrames) resolveDone(now());
  };
  start = now();
  counter.command(`frames 12 ${kFrames} ${kFrame}`);
  const end = await done;
  holder.onNotify = () => {};
  c.disconnect();
  return { ms: end - start, complete: frames === kFrames && good === kFrames, what: `${good} of ${frames} frames intact` };
}

async function facilityTake(counter) {
  const wire = kFrames * (kFrame + 4);
  let start = 0;
  let end = NaN;
  const from = counter.mark();
  const run = dialler(counter, ['--take-bytes', String(wire), '--tag', '12'], (line, t) => {
    if (line.startsWith('done ')) end = t;
  });
  await counter.waitLine(/^stream 12 /, { from });
  start = now();
  counter.command(`frames 12 ${kFrames} ${kFrame}`);
  const r = await run;
  const done = r.lines.find((l) => l.startsWith('done '));
  const complete = r.status === 0 && done && done.split(' ')[1] === String(wire);
  return { ms: end - start, complete, what: `status ${r.status}, ${done} ${r.stderr.trim()}` };
}

const rate = (ms) => kBytes / MiB / (ms / 1000);
const range = (xs) => `${Math.min(...xs).toFixed(2)}..${Math.max(...xs).toFixed(2)}`;
// The value at percentile `p` (nearest rank); the 50th of an even count is the lower middle.
const pct = (xs, p) => {
  const s = [...xs].sort((x, y) => x - y);
  return s[Math.max(0, Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1))];
};
const load = () => `load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`;

async function throughput(ep, counter, kinds) {
  const runs = {
    send: [() => oursSend(ep, counter), () => facilitySend(counter)],
    take: [() => oursTake(ep, counter), () => facilityTake(counter)],
  };
  const results = { send: [], take: [] };
  for (let i = 0; i < kRepeats; i++) {
    for (const kind of kinds) {
      const [ours, facility] = runs[kind];
      // Which side runs first alternates, so that a drift in the machine's load favours neither.
      let a;
      let b;
      if (i % 2 === 0) {
        a = await ours();
        b = await facility();
      } else {
        b = await facility();
        a = await ours();
      }
      const label = `${kind} 256 MiB in 64 KiB frames, repeat ${i + 1} (${i % 2 === 0 ? 'JavaScript' : 'facility'} first)`;
      if (!a.complete || !b.complete) {
        console.log(`${label}: INCOMPLETE (JavaScript: ${a.what}; facility: ${b.what})`);
        process.exitCode = 1;
        continue;
      }
      const ratio = rate(a.ms) / rate(b.ms);
      results[kind].push({ ours: rate(a.ms), facility: rate(b.ms), ratio });
      console.log(`${label}: JavaScript ${rate(a.ms).toFixed(0)} MiB/s, facility ${rate(b.ms).toFixed(0)} MiB/s, ` +
        `ratio ${ratio.toFixed(2)}; ${load()}`);
    }
  }
  for (const kind of kinds) {
    const rs = results[kind];
    if (rs.length === 0) continue;
    const ours = rs.map((r) => r.ours);
    const facility = rs.map((r) => r.facility);
    const ratios = rs.map((r) => r.ratio);
    console.log(`${kind}: JavaScript median ${pct(ours, 50).toFixed(0)} MiB/s (${range(ours)}), facility median ` +
      `${pct(facility, 50).toFixed(0)} MiB/s (${range(facility)}), ratio median ${pct(ratios, 50).toFixed(2)} ` +
      `(${range(ratios)}) over ${rs.length} repeats (goal at least 0.8)`);
  }
}

// One block of JavaScript connects, each from a fresh endpoint; the first is a warm-up.
async function oursConnects(echo) {
  const times = [];
  const dials = []; // the core's own dial inside each (connectMs, whole ms)
  for (let i = 0; i <= kConnects; i++) {
    const ep = await bind();
    const { inbox } = newInbox();
    const start = now();
    const c = await ep.connect(echo.peerAddr(), options, inbox);
    const ms = now() - start;
    if (i > 0) {
      times.push(ms);
      dials.push(c.connectTelemetry().connectMs);
    }
    c.disconnect();
    ep.shutdown();
    await ep.waitShutdown();
  }
  return { times, dials };
}

// The same number of the facility's handshakes from one running dialling process, timed
// there; the first is a warm-up. Complete when every handshake was reported and it exited 0.
async function facilityHandshakes(echo) {
  const r = await dialler(echo, ['--handshakes', String(kConnects + 1)]);
  const times = r.lines.filter((l) => l.startsWith('handshake ')).map((l) => Number(l.split(' ')[1]));
  const complete = r.status === 0 && times.length === kConnects + 1 && times.every((t) => t > 0);
  return { times: times.slice(1), complete, what: `status ${r.status}, ${times.length} handshakes ${r.stderr.trim()}` };
}

async function connectTimes(echo) {
  const ratios = [];
  const all = { ours: [], dials: [], facility: [] };
  for (let i = 0; i < kRepeats; i++) {
    let ours;
    let facility;
    if (i % 2 === 0) {
      ours = await oursConnects(echo);
      facility = await facilityHandshakes(echo);
    } else {
      facility = await facilityHandshakes(echo);
      ours = await oursConnects(echo);
    }
    const label = `connect, repeat ${i + 1} (${i % 2 === 0 ? 'JavaScript' : 'facility'} first)`;
    if (!facility.complete) {
      console.log(`${label}: INCOMPLETE (facility: ${facility.what})`);
      process.exitCode = 1;
      continue;
    }
    const [om, fm] = [pct(ours.times, 50), pct(facility.times, 50)];
    ratios.push(om / fm);
    all.ours.push(...ours.times);
    all.dials.push(...ours.dials);
    all.facility.push(...facility.times);
    console.log(`${label}: JavaScript median ${om.toFixed(2)} ms, p99 ${pct(ours.times, 99).toFixed(2)} ms; ` +
      `facility handshake median ${fm.toFixed(2)} ms, p99 ${pct(facility.times, 99).toFixed(2)} ms; ` +
      `median ratio ${(om / fm).toFixed(2)}; ${load()}`);
  }
  if (ratios.length === 0) return;
  console.log(`connect (${kConnects} per repeat and side, fresh endpoints): JavaScript median ` +
    `${pct(all.ours, 50).toFixed(2)} ms, p99 ${pct(all.ours, 99).toFixed(2)} ms; facility handshake median ` +
    `${pct(all.facility, 50).toFixed(2)} ms, p99 ${pct(all.facility, 99).toFixed(2)} ms; median ratio ` +
    `${pct(ratios, 50).toFixed(2)} (${range(ratios)}) over ${ratios.length} repeats (goal at most 1.5)`);
  // The core's dial inside ours (its handshake and nothing of the module), for reading
  // where the rest goes: the core's two critical channels and the hand-offs of the module.
  console.log(`  of which the core's dial (connectMs, whole ms) median ${pct(all.dials, 50)} ms, p99 ${pct(all.dials, 99)} ms`);
}

// The parts to run (all when not given): a comma-separated list of send, take and connect.
const parts = (process.argv[4] || 'send,take,connect').split(',');
if (parts.some((p) => !['send', 'take', 'connect'].includes(p))) {
  console.error(`unknown part in ${process.argv[4]} (send, take, connect)`);
  process.exit(2);
}

(async () => {
  launcher.start();
  const counter = await startPeer(['--count']);
  const echo = await startPeer();
  const ep = await bind();
  console.log(`start: ${load()}`);
  try {
    const kinds = parts.filter((p) => p !== 'connect');
    if (kinds.length > 0) await throughput(ep, counter, kinds);
    if (parts.includes('connect')) await connectTimes(echo);
  } finally {
    ep.shutdown();
    await ep.waitShutdown();
    await counter.stop();
    await echo.stop();
    launcher.stop();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
