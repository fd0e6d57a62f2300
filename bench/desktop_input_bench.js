'use strict';
// Events per second through the desktop-only input stream against a bare thread-safe function
// carrying the same text, in one run, on a realistic desktop: 20 on-screen windows of running
// applications, the clicks landing on Finder's desktop window and naming it, so the stream looks
// the window up per event as it does on a real machine. The two sides run in pairs, which one
// goes first alternating; each pair's cost ratio per event counts, and the median of the pairs
// is printed with their spread (target: at most 1.3). Every run must deliver every event, and
// every event of the stream must have been looked up in the window list and queued.
//   node bench/desktop_input_bench.js <nivola-macos.node> <nivola-appkit-testing.node> [events]
const [addonPath, testingPath, eventsArg] = process.argv.slice(2);
if (!addonPath || !testingPath) {
  console.error('usage: desktop_input_bench.js <nivola-macos.node> <nivola-appkit-testing.node> [events]');
  process.exit(2);
}
// The test library: a machine of its own under a fresh HOME, and running applications.
process.env.NIVOLA_ADDON = addonPath;
process.env.NIVOLA_APPKIT_TESTING = testingPath;
const { addon, appkit, fakeApp } = require('../desktop_addon/tests/support');
const { turn, median } = require('../desktop_addon/tests/helpers');

const total = Number(eventsArg || 100_000);
const pairs = 15;
const target = 1.3;
const batch = 64; // the stream's queue limit

// Front to back, as the window server lists them: the menu bar and its items, the Dock, twelve
// windows of four applications away from the click, and Finder's desktop behind everything.
function desktop() {
  const owners = ['com.apple.Safari', 'com.apple.mail', 'com.example.editor', 'com.apple.Terminal']
    .map((id) => fakeApp(id));
  const finder = fakeApp('com.apple.finder');
  const dock = fakeApp('com.apple.dock');
  const controlCenter = fakeApp('com.apple.controlcenter');
  const systemUi = fakeApp('com.apple.systemuiserver');
  const windows = [];
  let number = 100;
  const add = (owner, layer, bounds) => windows.push({ number: number++, layer, ownerPid: owner.pid, alpha: 1, bounds });
  add(controlCenter, 25, { x: 1300, y: 0, width: 30, height: 24 });
  add(controlCenter, 25, { x: 1340, y: 0, width: 30, height: 24 });
  add(systemUi, 25, { x: 1380, y: 0, width: 60, height: 24 });
  add(systemUi, 24, { x: 0, y: 0, width: 1440, height: 24 });
  add(dock, 20, { x: 300, y: 830, width: 840, height: 70 });
  for (let i = 0; i < 12; ++i) {
    add(owners[i % owners.length], 0, { x: 20 + 10 * i, y: 40 + 8 * i, width: 400, height: 260 });
  }
  add(finder, 0, { x: 900, y: 500, width: 500, height: 300 });
  add(dock, -2147483628, { x: 0, y: 0, width: 1440, height: 900 }); // the wallpaper
  const desktopWindow = { number: 7, layer: -2147483623, ownerPid: finder.pid, alpha: 1,
    bounds: { x: 0, y: 0, width: 1440, height: 900 } };
  windows.push(desktopWindow);
  if (windows.length !== 20) throw new Error(`${windows.length} windows`);
  return { windows, desktopWindow };
}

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

// The same event text but for its time.
const sameEvent = (a, b) => {
  const untimed = (t) => JSON.stringify({ ...JSON.parse(t), timestamp: 0 });
  return untimed(a) === untimed(b);
};

async function main() {
  appkit.reset();
  const { windows, desktopWindow } = desktop();
  appkit.setWindowList(windows);
  let received = 0;
  let sample = null;
  const callback = (text) => { received += 1; sample = text; };

  // A left button release on the desktop (a Quartz location in the desktop window, clear of every
  // other window), naming the window it landed on.
  const event = { type: 2, clickCount: 1, x: 640.5, y: 560.25, modifierFlags: 1 << 17, windowNumber: desktopWindow.number };
  addon.startDesktopInput(callback);
  appkit.postEvent(event, false, 1);
  for (let i = 0; i < 100 && sample === null; ++i) await turn();
  if (sample === null) {
    console.error('the stream delivered nothing on the desktop');
    process.exit(1);
  }
  const text = sample;
  const diagnostics = addon.inputDiagnostics();
  if (diagnostics.targetDesktop !== 1) {
    console.error(`the event did not go through the window list: ${JSON.stringify(diagnostics)}`);
    process.exit(1);
  }

  // Decoded once, like the bare side's text: the fixture's decoding of a JavaScript object is no
  // part of the stream.
  const prepared = appkit.prepareEvent(event);
  const sides = {
    stream: () => appkit.postEvent(prepared, false, batch),
    bare: () => appkit.postBare(text, batch),
  };
  appkit.startBareStream(callback);
  await run(sides.stream);
  await run(sides.bare);

  const times = { stream: [], bare: [] };
  const ratios = [];
  for (let i = 0; i < pairs; ++i) {
    const order = i % 2 ? ['bare', 'stream'] : ['stream', 'bare'];
    const took = {};
    for (const side of order) {
      received = 0;
      const before = addon.inputDiagnostics();
      took[side] = await run(sides[side]);
      // The same work: every event posted reached the callback, the same text each time.
      for (let t = 0; t < 1000 && received < Math.ceil(total / batch) * batch; ++t) await turn();
      if (received !== Math.ceil(total / batch) * batch || !sameEvent(sample, text)) {
        console.error(`${side} delivered ${received} of ${Math.ceil(total / batch) * batch}`);
        process.exit(1);
      }
      // And every event of the stream found its window in the window list and was queued.
      const after = addon.inputDiagnostics();
      const streamed = side === 'stream' ? received : 0;
      if (after.targetDesktop - before.targetDesktop !== streamed || after.queued - before.queued !== streamed) {
        console.error(`${side}: ${after.targetDesktop - before.targetDesktop} window-list lookups and ` +
          `${after.queued - before.queued} queued for ${streamed} events`);
        process.exit(1);
      }
      times[side].push(took[side]);
    }
    ratios.push(took.stream / took.bare);
  }
  addon.stopDesktopInput();
  appkit.stopBareStream();

  const events = Math.ceil(total / batch) * batch;
  const us = (seconds) => (1e6 * seconds / events).toFixed(2);
  const ratio = median(ratios);
  console.log(`desktop input stream, ${windows.length} windows on screen: ${us(median(times.stream))} us/event`);
  console.log(`bare thread-safe function: ${us(median(times.bare))} us/event`);
  console.log(`cost ratio per event: ${ratio.toFixed(2)} [${Math.min(...ratios).toFixed(2)} - ` +
    `${Math.max(...ratios).toFixed(2)}] (target at most ${target}; ${text.length}-byte texts, median of ${pairs} ` +
    `interleaved pairs of ${events} events)${ratio <= target ? '' : '  MISSED'}`);
}

main().then(() => process.exit(0), (error) => {
  console.error(error);
  process.exit(1);
});
