'use strict';
// Events per second through the desktop-only input stream against a bare thread-safe function
// carrying the same text, in one run. Prints both rates and the cost ratio per event (target:
// at most 1.5).
//   node bench/desktop_input_bench.js <nivola-macos.node> <nivola-appkit-testing.node> [events]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const [addonPath, testingPath, eventsArg] = process.argv.slice(2);
if (!addonPath || !testingPath) {
  console.error('usage: desktop_input_bench.js <nivola-macos.node> <nivola-appkit-testing.node> [events]');
  process.exit(2);
}
// A machine of its own: the platform keeps its simulated state under HOME.
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'nivola-bench-'));
process.env.HOME = home;
delete process.env.XDG_STATE_HOME;
process.on('exit', () => fs.rmSync(home, { recursive: true, force: true }));

const addon = require(addonPath);
const appkit = require(testingPath);
const total = Number(eventsArg || 100_000);
const batch = 64; // the stream's queue limit
const turn = () => new Promise((resolve) => setImmediate(resolve));

// A left button release over the bare desktop, with a Quartz location.
const event = { type: 2, clickCount: 1, x: 640.5, y: 360.25, modifierFlags: 1 << 17 };

async function run(post) {
  let delivered = 0;
  const started = process.hrtime.bigint();
  while (delivered < total) {
    post();
    await turn();
    delivered += batch;
  }
  return Number(process.hrtime.bigint() - started) / 1e9;
}

async function main() {
  appkit.reset();
  appkit.setWindowList([]);
  let received = 0;
  let sample = null;
  const callback = (text) => { received += 1; sample = text; };

  addon.startDesktopInput(callback);
  appkit.postEvent(event, false, 1);
  await turn();
  const text = sample;

  // Decoded once, like the bare side's text: the fixture's decoding of a JavaScript object is no
  // part of the stream.
  const prepared = appkit.prepareEvent(event);

  // Warm both paths, then measure them in turns and keep each one's best run: the machine is
  // shared, and the best run is the one least disturbed.
  appkit.startBareStream(callback);
  await run(() => appkit.postEvent(prepared, false, batch));
  await run(() => appkit.postBare(text, batch));
  let streamSeconds = Infinity;
  let bareSeconds = Infinity;
  let streamReceived = 0;
  let bareReceived = 0;
  for (let i = 0; i < 5; ++i) {
    received = 0;
    streamSeconds = Math.min(streamSeconds, await run(() => appkit.postEvent(prepared, false, batch)));
    streamReceived = received;
    received = 0;
    bareSeconds = Math.min(bareSeconds, await run(() => appkit.postBare(text, batch)));
    bareReceived = received;
  }
  addon.stopDesktopInput();
  appkit.stopBareStream();

  if (streamReceived !== bareReceived || streamReceived < total) {
    console.error(`deliveries differ: stream ${streamReceived}, bare ${bareReceived}, wanted ${total}`);
    process.exit(1);
  }
  const streamRate = streamReceived / streamSeconds;
  const bareRate = bareReceived / bareSeconds;
  const ratio = bareRate / streamRate;
  console.log(`desktop input stream: ${Math.round(streamRate)} events/s (${(1e6 / streamRate).toFixed(2)} us/event)`);
  console.log(`bare thread-safe function: ${Math.round(bareRate)} events/s (${(1e6 / bareRate).toFixed(2)} us/event)`);
  console.log(`cost ratio per event: ${ratio.toFixed(2)} (target at most 1.5; ${text.length}-byte texts, best of 5 runs of ${total})`);
}

main();
