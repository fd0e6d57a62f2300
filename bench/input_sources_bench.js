'use strict';
// nivola-macos's input sources, in one run, each against its reference, measured in pairs (which
// side goes first alternating); the median of the pairs' cost ratios is printed with their spread:
//   - selectOrvaneInput with the OrvaneInput mode already current, against isPetKeyboardRunning
//     (one of the cheapest calls into the module): target at most 3x per call;
//   - the input-source observer delivering one posted change to JavaScript, against a bare
//     observer of another name whose handler only queues a call on a thread-safe function: the
//     same post, run-loop turn and JavaScript call; target at most 1.5x per delivery.
//   node bench/input_sources_bench.js <nivola-macos.node> <nivola-appkit-testing.node> [calls]
const os = require('node:os');
const { freshHome, turn, median } = require('../desktop_addon/tests/helpers');

const [addonPath, testingPath, callsArg] = process.argv.slice(2);
if (!addonPath || !testingPath) {
  console.error('usage: input_sources_bench.js <nivola-macos.node> <nivola-appkit-testing.node> [calls]');
  process.exit(2);
}
// A machine of its own: the platform keeps its simulated state under HOME.
freshHome('nivola-bench-');

const addon = require(addonPath);
const appkit = require(testingPath);
const calls = Number(callsArg || 20_000);
const posts = Math.max(1, Math.floor(calls / 10));
const pairs = 7;
const BUNDLE = 'com.orvane.nivola.inputmethod.Orvane';
const MODE = 'com.orvane.nivola.inputmethod.Orvane.Hans';
const ENABLED_CHANGED = 'com.apple.Carbon.TISNotifyEnabledKeyboardInputSourcesChanged';
const REFERENCE = 'nivola.bench.reference';

function seconds(fn, count) {
  const started = process.hrtime.bigint();
  for (let i = 0; i < count; ++i) fn();
  return Number(process.hrtime.bigint() - started) / 1e9;
}

// One warm-up of each side, then `pairs` pairs; `check` runs after every measured run and throws
// when the side did not do its work. Each side's median time and the pairs' ratios.
async function interleaved(ours, reference, check) {
  await ours();
  await reference();
  const times = [[], []];
  const ratios = [];
  for (let i = 0; i < pairs; ++i) {
    const took = [0, 0];
    for (const side of i % 2 ? [1, 0] : [0, 1]) {
      took[side] = await (side === 0 ? ours() : reference());
      check(side);
      times[side].push(took[side]);
    }
    ratios.push(took[0] / took[1]);
  }
  return { ours: median(times[0]), reference: median(times[1]), ratios };
}

function ratioLine(what, ratios, target, detail) {
  const ratio = median(ratios);
  return `cost ratio per ${what}: ${ratio.toFixed(2)} [${Math.min(...ratios).toFixed(2)} - ` +
    `${Math.max(...ratios).toFixed(2)}] (target at most ${target}; median of ${pairs} interleaved pairs of ${detail})` +
    `${ratio <= target ? '' : '  MISSED'}`;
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
  // Figures on a busy machine are noisy: say how busy it was.
  console.log(`load average at start: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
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
  let selected = 0;
  const select = () => { if (addon.selectOrvaneInput()) selected += 1; };
  const selects = await interleaved(
    async () => { selected = 0; return seconds(select, calls); },
    async () => seconds(() => addon.isPetKeyboardRunning(), calls),
    (side) => {
      // The same work each run: every call found the mode current and selected nothing.
      if (side === 0 && (selected !== calls || appkit.inputSourceSelectCalls().length !== before))
        throw new Error(`selectOrvaneInput: ${selected} of ${calls} true, or a source was selected`);
    });
  console.log(`selectOrvaneInput, mode current: ${(selects.ours / calls * 1e6).toFixed(2)} us/call`);
  console.log(`isPetKeyboardRunning: ${(selects.reference / calls * 1e6).toFixed(2)} us/call`);
  console.log(ratioLine('call', selects.ratios, 3, `${calls} calls`));

  let observed = 0;
  let bare = 0;
  addon.observeInputSources(() => { observed += 1; });
  appkit.observeBare(REFERENCE, () => { bare += 1; });
  const delivered = [0, 0];
  const observers = await interleaved(
    async () => { delivered[0] = observed; return deliveries(ENABLED_CHANGED, posts, () => observed); },
    async () => { delivered[1] = bare; return deliveries(REFERENCE, posts, () => bare); },
    (side) => {
      // The same work each run: every post reached its callback once.
      const now = side === 0 ? observed : bare;
      if (now - delivered[side] !== posts) throw new Error(`${now - delivered[side]} of ${posts} posts delivered`);
    });
  appkit.stopBareObserver();
  console.log(`input-source observer: ${(observers.ours * 1e6).toFixed(2)} us/delivery`);
  console.log(`bare observer and thread-safe function: ${(observers.reference * 1e6).toFixed(2)} us/delivery`);
  console.log(ratioLine('delivery', observers.ratios, 1.5, `${posts} deliveries`));
}

main().then(() => process.exit(0), (error) => {
  console.error(error);
  process.exit(1);
});
