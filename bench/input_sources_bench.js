'use strict';
// nivola-macos's input sources, in one run, each against its reference, measured in turns
// (ours, reference, ours, ...) with the best run of each kept:
//   - selectOrvaneInput with the OrvaneInput mode already current, against isPetKeyboardRunning
//     (one of the cheapest calls into the module): target at most 3x per call;
//   - the input-source observer delivering one posted change to JavaScript, against a bare
//     observer of another name whose handler only queues a call on a thread-safe function: the
//     same post, run-loop turn and JavaScript call; target at most 1.5x per delivery.
//   node bench/input_sources_bench.js <nivola-macos.node> <nivola-appkit-testing.node> [calls]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const [addonPath, testingPath, callsArg] = process.argv.slice(2);
if (!addonPath || !testingPath) {
  console.error('usage: input_sources_bench.js <nivola-macos.node> <nivola-appkit-testing.node> [calls]');
  process.exit(2);
}
// A machine of its own: the platform keeps its simulated state under HOME.
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'nivola-bench-'));
process.env.HOME = home;
delete process.env.XDG_STATE_HOME;
process.on('exit', () => fs.rmSync(home, { recursive: true, force: true }));

const addon = require(addonPath);
const appkit = require(testingPath);
const calls = Number(callsArg || 20_000);
const posts = Math.max(1, Math.floor(calls / 10));
const runs = 5;
const BUNDLE = 'com.orvane.nivola.inputmethod.Orvane';
const MODE = 'com.orvane.nivola.inputmethod.Orvane.Hans';
const ENABLED_CHANGED = 'com.apple.Carbon.TISNotifyEnabledKeyboardInputSourcesChanged';
const REFERENCE = 'nivola.bench.reference';
const turn = () => new Promise((resolve) => setImmediate(resolve));

function seconds(fn, count) {
  const started = process.hrtime.bigint();
  for (let i = 0; i < count; ++i) fn();
  return Number(process.hrtime.bigint() - started) / 1e9;
}

// Best of `runs` turns of each side, interleaved.
async function interleaved(ours, reference) {
  let best = [Infinity, Infinity];
  await ours();
  await reference();
  for (let i = 0; i < runs; ++i) {
    const ran = [await ours(), await reference()];
    best = [Math.min(best[0], ran[0]), Math.min(best[1], ran[1])];
  }
  return best;
}

// One post at a time, each delivered before the next: the main loop runs (as the application's
// loop would) until the post has been handled, then JavaScript takes its call.
async function deliveries(name, count, received) {
  let delivered = 0;
  const started = process.hrtime.bigint();
  for (let i = 0; i < count; ++i) {
    const wanted = received() + 1;
    appkit.postNotification(name);
    while (received() < wanted) {
      appkit.runMainLoop(0);
      await turn();
    }
    delivered += 1;
  }
  return Number(process.hrtime.bigint() - started) / 1e9 / delivered;
}

async function main() {
  appkit.reset();
  appkit.seedInputSources(JSON.stringify([
    { id: BUNDLE, bundleId: BUNDLE, enabled: true, selectCapable: false },
    { id: MODE, bundleId: BUNDLE, enabled: true, selectCapable: true },
  ]), MODE);
  appkit.setFrontmostApplication(process.pid);
  if (addon.selectOrvaneInput() !== true || addon.isPetKeyboardRunning() !== false) {
    console.error('selectOrvaneInput did not find the mode current');
    process.exit(1);
  }
  const before = appkit.inputSourceSelectCalls().length;
  const [selectSeconds, cheapSeconds] = await interleaved(
    async () => seconds(() => addon.selectOrvaneInput(), calls),
    async () => seconds(() => addon.isPetKeyboardRunning(), calls));
  if (appkit.inputSourceSelectCalls().length !== before) {
    console.error('selectOrvaneInput selected a source with the mode current');
    process.exit(1);
  }
  const selectRatio = selectSeconds / cheapSeconds;
  console.log(`selectOrvaneInput, mode current: ${(selectSeconds / calls * 1e6).toFixed(2)} us/call`);
  console.log(`isPetKeyboardRunning: ${(cheapSeconds / calls * 1e6).toFixed(2)} us/call`);
  console.log(`cost ratio per call: ${selectRatio.toFixed(2)} (target at most 3; best of ${runs} runs of ${calls})`);

  let observed = 0;
  let bare = 0;
  addon.observeInputSources(() => { observed += 1; });
  appkit.observeBare(REFERENCE, () => { bare += 1; });
  const [observerSeconds, bareSeconds] = await interleaved(
    () => deliveries(ENABLED_CHANGED, posts, () => observed),
    () => deliveries(REFERENCE, posts, () => bare));
  appkit.stopBareObserver();
  const observerRatio = observerSeconds / bareSeconds;
  console.log(`input-source observer: ${(observerSeconds * 1e6).toFixed(2)} us/delivery`);
  console.log(`bare observer and thread-safe function: ${(bareSeconds * 1e6).toFixed(2)} us/delivery`);
  console.log(`cost ratio per delivery: ${observerRatio.toFixed(2)} (target at most 1.5; best of ${runs} runs of ${posts})`);
}

main();
