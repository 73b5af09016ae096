'use strict';
// Test tooling shared by the JavaScript tests that talk to a real QUIC peer on loopback:
// the facility's test peer (its path in MIREL_P2P_TEST_PEER; `--help` describes its
// command line, commands and output lines), and a silent UDP socket that takes packets
// and never answers (a dial to it hangs in the handshake).
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const dgram = require('node:dgram');
const readline = require('node:readline');

const peerProgram = process.env.MIREL_P2P_TEST_PEER;

// Generous: CI runs every test at once on a machine that may have two cores.
const kWaitMs = 60000;

// A running test peer. Its output lines are kept in `lines`, in order; waits are woken by
// each new line, never by polling.
class TestPeer {
  constructor(child, secret) {
    this.child = child;
    this.secret = secret;
    this.lines = [];
    this.stderr = '';
    this.nodeId = null;
    this.addr = null;
    this.exited = null; // { code, signal } once it ended
    this.waiters = new Set();
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      this.lines.push(line);
      this.wake();
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (d) => { this.stderr += d; });
    child.on('exit', (code, signal) => {
      this.exited = { code, signal };
      this.wake();
    });
    // The peer may exit while a command is being written.
    child.stdin.on('error', () => {});
  }

  wake() {
    for (const w of [...this.waiters]) w();
  }

  // The dial target of this peer for LattisEndpoint.connect.
  peerAddr() {
    return { nodeId: this.nodeId, directAddrs: [this.addr] };
  }

  // The number of lines so far: a mark for waits that must only see later lines.
  mark() {
    return this.lines.length;
  }

  // The first line at index `from` or later that `match` accepts (a RegExp, a string the
  // line starts with, or a predicate); waits for it. Fails when the peer exits first or
  // after `limitMs`.
  waitLine(match, { from = 0, limitMs = kWaitMs } = {}) {
    const test = typeof match === 'function' ? match
      : match instanceof RegExp ? (l) => match.test(l)
        : (l) => l.startsWith(match);
    return new Promise((resolve, reject) => {
      let next = from;
      const check = () => {
        for (; next < this.lines.length; next++) {
          if (test(this.lines[next])) {
            done();
            resolve(this.lines[next]);
            return;
          }
        }
        if (this.exited) {
          done();
          reject(new Error(`test peer exited (${JSON.stringify(this.exited)}) before a line matching ${match}; ` +
            `lines: ${JSON.stringify(this.lines)}; stderr: ${this.stderr}`));
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`no test peer line matching ${match} within ${limitMs} ms; lines: ${JSON.stringify(this.lines)}`));
      }, limitMs);
      const done = () => {
        clearTimeout(timer);
        this.waiters.delete(check);
      };
      this.waiters.add(check);
      check();
    });
  }

  // Waits until `count` lines at index `from` or later match; returns them.
  async waitLines(match, count, { from = 0, limitMs = kWaitMs } = {}) {
    const found = [];
    let at = from;
    while (found.length < count) {
      const line = await this.waitLine(match, { from: at, limitMs });
      at = this.lines.indexOf(line, at) + 1;
      found.push(line);
    }
    return found;
  }

  // Lines at index `from` or later that `match` (a RegExp or a string prefix) accepts.
  linesMatching(match, from = 0) {
    const test = match instanceof RegExp ? (l) => match.test(l) : (l) => l.startsWith(match);
    return this.lines.slice(from).filter(test);
  }

  // Sends one command line (see the peer's --help).
  command(line) {
    this.child.stdin.write(`${line}\n`);
  }

  // Holds the whole peer still: it reads no packets, so handshakes and streams stall.
  pause() {
    this.child.kill('SIGSTOP');
  }

  resume() {
    this.child.kill('SIGCONT');
  }

  // Ends the peer (also a stopped one) and waits for its exit.
  async stop() {
    if (this.exited) return this.exited;
    const ended = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve({ code, signal })));
    this.child.kill('SIGCONT');
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 10000);
    const r = await ended;
    clearTimeout(timer);
    return r;
  }
}

// Starts the test peer with `args` (accepting mode unless they say otherwise) and waits for
// its "ready" line. `secret`: its 32-byte key (random by default).
async function startPeer(args = [], { secret = crypto.randomBytes(32) } = {}) {
  if (!peerProgram) throw new Error('MIREL_P2P_TEST_PEER must name the test peer program');
  const child = spawn(peerProgram, ['--secret', secret.toString('hex'), ...args], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const peer = new TestPeer(child, secret);
  try {
    const ready = await peer.waitLine('ready ');
    const [, nodeId, addr] = ready.split(' ');
    peer.nodeId = nodeId;
    peer.addr = addr;
  } catch (e) {
    child.kill('SIGKILL');
    throw e;
  }
  return peer;
}

// A UDP socket on 127.0.0.1 that counts what it receives and never answers.
async function silentSocket() {
  const socket = dgram.createSocket('udp4');
  const s = {
    packets: 0,
    addr: null,
    waiters: new Set(),
    // Resolves once `n` packets arrived in all.
    waitPackets(n, limitMs = kWaitMs) {
      return new Promise((resolve, reject) => {
        const check = () => {
          if (s.packets < n) return;
          clearTimeout(timer);
          s.waiters.delete(check);
          resolve(s.packets);
        };
        const timer = setTimeout(() => {
          s.waiters.delete(check);
          reject(new Error(`silent socket: ${s.packets} packets, not ${n}, within ${limitMs} ms`));
        }, limitMs);
        s.waiters.add(check);
        check();
      });
    },
    close() {
      return new Promise((resolve) => socket.close(resolve));
    },
  };
  socket.on('message', () => {
    s.packets++;
    for (const w of [...s.waiters]) w();
  });
  await new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.bind(0, '127.0.0.1', resolve);
  });
  s.addr = `127.0.0.1:${socket.address().port}`;
  return s;
}

// A well-formed node id of a key nobody holds (for dials to the silent socket).
function strangerNodeId(nodeIdForSecretKey) {
  return nodeIdForSecretKey(crypto.randomBytes(32));
}

module.exports = { startPeer, silentSocket, strangerNodeId, TestPeer, peerProgram };
