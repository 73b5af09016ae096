'use strict';
// Shared by the LattisConnection tests: an endpoint with relays disabled, an inbox that
// counts its notifications and keeps what the test drains, and waits that wake on each
// notification (never polling). The notify function holds the Receiver only, never a
// connection, so a connection's lifetime stays the test's own.
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { spawn } = require('node:child_process');
const { product, testing } = require('./helpers');

const m = require(product);

// Generous: CI runs every test at once on a machine that may have two cores.
const kWaitMs = 60000;

const options = (extra = {}) => ({ localDiscovery: false, zeroRttEarlyOpen: false, ...extra });

function bindEndpoint() {
  return m.LattisEndpoint.bind({ secretKey: crypto.randomBytes(32), relayMode: { kind: 'disabled' } });
}

class Receiver {
  constructor() {
    this.notifies = 0;
    this.drains = 0;
    this.messages = [];
    this.datagrams = [];
    this.charge = { data: 0, control: 0 };
    this.closed = [];
    this.waiters = new Set();
    const self = this;
    this.inbox = new m.LattisInbox(() => {
      self.notifies++;
      for (const w of [...self.waiters]) w();
    });
  }

  // One drain; its content is added to the totals and returned.
  drain(opts) {
    const batch = this.inbox.drain(opts);
    this.drains++;
    this.messages.push(...batch.messages);
    this.datagrams.push(...batch.datagrams);
    this.charge.data += batch.charge.data;
    this.charge.control += batch.charge.control;
    if ('closed' in batch) this.closed.push(batch.closed);
    return batch;
  }

  // Waits until more than `seen` notifications came.
  waitNotify(seen, limitMs = kWaitMs) {
    return new Promise((resolve, reject) => {
      const check = () => {
        if (this.notifies <= seen) return;
        clearTimeout(timer);
        this.waiters.delete(check);
        resolve(this.notifies);
      };
      const timer = setTimeout(() => {
        this.waiters.delete(check);
        reject(new Error(`no notification after ${seen} within ${limitMs} ms`));
      }, limitMs);
      this.waiters.add(check);
      check();
    });
  }

  // Drains on each notification until `done()` holds for the totals.
  async collect(done, what, limitMs = kWaitMs) {
    for (;;) {
      const seen = this.notifies;
      this.drain();
      if (done(this)) return;
      await this.waitNotify(seen, limitMs).catch((e) => {
        throw new Error(`${e.message} while waiting for ${what}; have ${this.messages.length} messages, ` +
          `${this.datagrams.length} datagrams, closed ${JSON.stringify(this.closed)}`);
      });
    }
  }
}

// A connection of `ep` to `peer`, delivering into a new Receiver.
async function connectTo(ep, peer, extra = {}) {
  const receiver = new Receiver();
  const connection = await ep.connect(peer.peerAddr(), options(extra), receiver.inbox);
  return { connection, receiver };
}

// The error `fn` throws.
function thrown(fn) {
  try {
    fn();
  } catch (e) {
    return e;
  }
  throw new Error('did not throw');
}

// The rejection of `promise`.
function rejection(promise) {
  return promise.then(() => { throw new Error('resolved'); }, (e) => e);
}

// The payload of a test peer "frame <tag> <len> <hex>" line, as far as the line shows it.
function frameLine(line) {
  const [, tag, len, hex = ''] = line.split(' ');
  return { tag, len: Number(len), head: Buffer.from(hex, 'hex') };
}

// Runs `body` (an async function body) in a child node (with --expose-gc) after a prelude
// with the dial target `target` and small helpers; resolves with its status, signal, output and the JSON lines it printed. The
// child is killed after `limitMs`.
function runChild(target, body, { limitMs = 60000 } = {}) {
  const source = `
    const m = require(process.env.MODULE);
    const target = ${JSON.stringify(target)};
    const opts = { localDiscovery: false, zeroRttEarlyOpen: false };
    const bind = () => m.LattisEndpoint.bind({ secretKey: require('node:crypto').randomBytes(32),
      relayMode: { kind: 'disabled' } });
    const turn = () => new Promise((r) => setTimeout(r, 5));
    // Collects garbage on each turn until pred() holds. The collection comes first in the
    // turn: a WeakRef read keeps its target alive until the turn ends.
    const collectUntil = async (pred) => {
      for (let i = 0; i < 6000; i++) {
        gc();
        if (pred()) return true;
        await turn();
      }
      return false;
    };
    const report = (o) => console.log(JSON.stringify(o));
    (async () => { ${body} })().catch((e) => { console.error(e); process.exit(3); });`;
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['--expose-gc', '-e', source], {
      env: { ...process.env, MODULE: testing },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
    child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), limitMs);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      const reports = stdout.split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));
      resolve({ status, signal, stdout, stderr, reports });
    });
  });
}

// A child run by runChild ended by itself with status 0.
function childOk(r) {
  assert.equal(r.signal, null, `killed: ${r.stderr}`);
  assert.equal(r.status, 0, r.stderr);
}

module.exports = {
  m, kWaitMs, options, bindEndpoint, Receiver, connectTo, thrown, rejection, frameLine, runChild, childOk,
};
