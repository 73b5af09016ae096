'use strict';
// The inbox path of the Node-API module: batches of frames fed from a native thread and
// taken by drain() in JavaScript, against a JavaScript loop that builds the same batches
// of Buffers (each frame a new Buffer copied from its bytes) itself, in the same run.
// Timed: drain() and the reference loop; the native feeder fills the inbox before each
// drain. Prints frames/s, bytes/s and the ratio (ours over the reference); a run that
// lost or garbled a frame is printed as incomplete, never as a rate.
//
// Usage: node mirel_lattis_node_inbox_bench.js <path of the test build of the module>
const modulePath = process.argv[2] || process.env.MIREL_LATTIS_NODE;
if (!modulePath) {
  console.error('usage: node mirel_lattis_node_inbox_bench.js <mirel-lattis-node-testing.linux-x64.node>');
  process.exit(2);
}
const m = require(modulePath);

// Frame i of a batch holds the byte i & 0xff throughout (as the feeder writes it).
function check(messages, size, count) {
  if (messages.length !== count) return false;
  return messages.every(([name, buf], i) =>
    name === 'streams' && Buffer.isBuffer(buf) && buf.length === size && buf[0] === (i & 0xff) &&
    buf[size - 1] === (i & 0xff));
}

async function ours(size, batch, batches) {
  const inbox = new m.LattisInbox(() => {});
  let seconds = 0;
  let good = 0;
  for (let b = 0; b < batches; b++) {
    await m.__testing.feedInbox(inbox, { count: batch, size, threads: 1, channel: 'streams' });
    const start = process.hrtime.bigint();
    const { messages } = inbox.drain();
    seconds += Number(process.hrtime.bigint() - start) / 1e9;
    if (check(messages, size, batch)) good += batch;
  }
  inbox.dispose();
  return { seconds, good };
}

function reference(size, batch, batches) {
  const sources = [];
  for (let i = 0; i < 256; i++) sources.push(Buffer.alloc(size, i));
  let seconds = 0;
  let good = 0;
  for (let b = 0; b < batches; b++) {
    const start = process.hrtime.bigint();
    const messages = new Array(batch);
    for (let i = 0; i < batch; i++) messages[i] = ['streams', Buffer.from(sources[i & 0xff])];
    seconds += Number(process.hrtime.bigint() - start) / 1e9;
    if (check(messages, size, batch)) good += batch;
  }
  return { seconds, good };
}

function rate(run, size) {
  const fps = run.good / run.seconds;
  return `${(fps / 1e6).toFixed(3)} M frames/s, ${((fps * size) / (1 << 20)).toFixed(0)} MiB/s`;
}

(async () => {
  for (const [size, batch, batches, goal] of [[64, 10000, 100, 0.5], [65536, 100, 200, 0.9]]) {
    await ours(size, batch, 5);  // warm-up
    reference(size, batch, 5);
    const a = await ours(size, batch, batches);
    const b = reference(size, batch, batches);
    const total = batch * batches;
    const label = `${size} B frames, ${batches} batches of ${batch}`;
    if (a.good !== total || b.good !== total) {
      console.log(`${label}: INCOMPLETE (inbox ${a.good} of ${total} frames intact, reference ${b.good})`);
      process.exitCode = 1;
      continue;
    }
    console.log(`${label}: inbox ${rate(a, size)}; JavaScript reference ${rate(b, size)}; ` +
      `ratio ${(b.seconds / a.seconds).toFixed(2)} (goal ${goal})`);
  }
})();
