'use strict';
// Switching to the OrvaneInput input mode and observing the enabled input sources, against the
// simulated text-input-source registry. The uptime is pinned: each 0.16 s wait of a selection is
// a run of the platform's main loop that moves the pinned clock, firing what the test scheduled
// at those times on the way.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { spawnSync } = require('node:child_process');
const {
  addon, appkit, addonPath, childEnv, fakeApp, until, flush, platformSimPath: sim,
} = require('./support');

const BUNDLE = 'com.orvane.nivola.inputmethod.Orvane';
const MODE = 'com.orvane.nivola.inputmethod.Orvane.Hans';
const BOUNCE = 'com.apple.inputmethod.SCIM.ITABC';
const ABC = 'com.apple.keylayout.ABC';
const OTHER = 'com.apple.keylayout.US';
const ENABLED_CHANGED = 'com.apple.Carbon.TISNotifyEnabledKeyboardInputSourcesChanged';
const START = 1000;
const WAIT = 0.16;

// The application in front while a selection is attempted, and another one.
const editor = fakeApp('com.example.editor');
const browser = fakeApp('com.example.browser');

// The input method's parent and mode, the bounce source and a keyboard layout; `changes` adjusts
// a source by id (null leaves it out).
function seed(changes = {}, current) {
  const sources = [
    { id: BUNDLE, bundleId: BUNDLE, enabled: true, selectCapable: false },
    { id: MODE, bundleId: BUNDLE, enabled: true, selectCapable: true },
    { id: BOUNCE, bundleId: 'com.apple.inputmethod.SCIM', enabled: true, selectCapable: true },
    { id: OTHER, enabled: true, selectCapable: true },
  ].flatMap((source) => {
    if (!(source.id in changes)) return [source];
    return changes[source.id] === null ? [] : [{ ...source, ...changes[source.id] }];
  });
  appkit.seedInputSources(JSON.stringify(sources), current);
}

test.beforeEach(() => {
  appkit.reset();
  appkit.setUptime(START);
  appkit.setFrontmostApplication(editor.pid);
  seed();
});

// What one selectOrvaneInput call did: its result, the selection calls in order, the source
// current at the end and the simulated time it took.
function select() {
  const begin = appkit.uptime();
  const result = addon.selectOrvaneInput();
  return {
    result,
    calls: appkit.inputSourceSelectCalls(),
    current: appkit.currentInputSource(),
    waited: Math.round((appkit.uptime() - begin) / WAIT * 1000) / 1000,
  };
}

const neverTakes = { [MODE]: { selectTakes: false } };
// The mode's first selection answers noErr without taking; later ones take.
const takesSecondTime = () => appkit.failNextInputSourceCall('select', MODE, 0);

const plainCases = [
  { name: 'the mode already current selects nothing', current: MODE,
    expected: { result: true, calls: [], current: MODE, waited: 0 } },
  { name: 'a direct selection that takes', expected: { result: true, calls: [MODE], current: MODE, waited: 1 } },
  { name: 'a selection that takes late, inside the wait',
    arrange: () => { seed(neverTakes); appkit.schedule(0.1, 'currentInputSource', MODE); },
    expected: { result: true, calls: [MODE], current: MODE, waited: 1 } },
  { name: 'the mode not enabled in the registry selects nothing',
    arrange: () => seed({ [MODE]: { enabled: false } }),
    expected: { result: false, calls: [], current: ABC, waited: 0 } },
  { name: 'the parent source not enabled selects nothing',
    arrange: () => seed({ [BUNDLE]: { enabled: false } }),
    expected: { result: false, calls: [], current: ABC, waited: 0 } },
  { name: 'the mode not selectable selects nothing',
    arrange: () => seed({ [MODE]: { selectCapable: false } }),
    expected: { result: false, calls: [], current: ABC, waited: 0 } },
  { name: 'no input method registered selects nothing',
    arrange: () => seed({ [BUNDLE]: null, [MODE]: null }),
    expected: { result: false, calls: [], current: ABC, waited: 0 } },
  { name: 'a locked screen selects nothing',
    arrange: () => appkit.setSessionDictionary(JSON.stringify({
      kCGSSessionOnConsoleKey: true, kCGSessionLoginDoneKey: true, kCGSSessionUserIDKey: process.getuid(),
      CGSSessionScreenIsLocked: true })),
    expected: { result: false, calls: [], current: ABC, waited: 0 } },
  { name: 'secure input selects nothing', arrange: () => appkit.setSecureInput(true),
    expected: { result: false, calls: [], current: ABC, waited: 0 } },
  { name: 'no application in front: no bounce',
    arrange: () => { seed(neverTakes); appkit.setFrontmostApplication(null); },
    expected: { result: false, calls: [MODE], current: ABC, waited: 1 } },
  { name: 'the user switched source during the wait: no bounce',
    arrange: () => { seed(neverTakes); appkit.schedule(0.1, 'currentInputSource', OTHER); },
    expected: { result: false, calls: [MODE], current: OTHER, waited: 1 } },
];

// The user acts during the first wait: the direct selection that did not take is left alone.
const keyDownGuardCases = [
  { name: 'a key down during the wait', arrange: () => appkit.schedule(0.05, 'keyDown') },
  { name: 'a left click during the wait', arrange: () => appkit.schedule(0.15, 'leftMouseDown') },
  { name: 'another application in front after the wait', arrange: () => appkit.schedule(0.1, 'frontmost', browser.pid) },
].map((c) => ({
  ...c,
  arrange: () => { seed(neverTakes); c.arrange(); },
  expected: { result: false, calls: [MODE], current: ABC, waited: 1 },
}));

const bounceCases = [
  { name: 'the mode takes after the bounce', arrange: takesSecondTime,
    expected: { result: true, calls: [MODE, BOUNCE, MODE], current: MODE, waited: 3 } },
  { name: 'the mode never takes while the user stays idle: the user\'s source comes back',
    arrange: () => seed(neverTakes),
    expected: { result: false, calls: [MODE, BOUNCE, MODE, ABC], current: ABC, waited: 4 } },
  { name: 'a click during the bounce: the bounce source stays',
    arrange: () => { seed(neverTakes); appkit.schedule(WAIT + 0.05, 'leftMouseDown'); },
    expected: { result: false, calls: [MODE, BOUNCE], current: BOUNCE, waited: 2 } },
  { name: 'a key down during the last wait: nothing is put back',
    arrange: () => { seed(neverTakes); appkit.schedule(2 * WAIT + 0.05, 'keyDown'); },
    expected: { result: false, calls: [MODE, BOUNCE, MODE], current: BOUNCE, waited: 3 } },
  { name: 'started on the bounce source: selected again directly, nothing put back', current: BOUNCE,
    arrange: () => seed(neverTakes, BOUNCE),
    expected: { result: false, calls: [MODE, MODE], current: BOUNCE, waited: 2 } },
  { name: 'another process switches during the last wait: its switch is kept',
    arrange: () => { seed(neverTakes); appkit.schedule(2 * WAIT + 0.05, 'currentInputSource', OTHER); },
    expected: { result: false, calls: [MODE, BOUNCE, MODE], current: OTHER, waited: 3 } },
  { name: 'the bounce source is not enabled', arrange: () => seed({ ...neverTakes, [BOUNCE]: { enabled: false } }),
    expected: { result: false, calls: [MODE], current: ABC, waited: 1 } },
  { name: 'the bounce source listed twice is not selected',
    arrange: () => appkit.seedInputSources(JSON.stringify([
      { id: BUNDLE, bundleId: BUNDLE, enabled: true, selectCapable: false },
      { id: MODE, bundleId: BUNDLE, enabled: true, selectCapable: true, selectTakes: false },
      { id: BOUNCE, bundleId: 'com.apple.inputmethod.SCIM', enabled: true, selectCapable: true },
      { id: BOUNCE, bundleId: 'com.apple.inputmethod.SCIM', enabled: true, selectCapable: true },
    ])),
    expected: { result: false, calls: [MODE], current: ABC, waited: 1 } },
  { name: 'the bounce source refuses the selection',
    arrange: () => { seed(neverTakes); appkit.failNextInputSourceCall('select', BOUNCE, -50); },
    expected: { result: false, calls: [MODE, BOUNCE], current: ABC, waited: 1 } },
  { name: 'a direct selection that fails with a status bounces too',
    arrange: () => appkit.failNextInputSourceCall('select', MODE, -50),
    expected: { result: true, calls: [MODE, BOUNCE, MODE], current: MODE, waited: 2 } },
  { name: 'a key down before the attempt does not count',
    arrange: () => { appkit.recordInputEvent(10); appkit.setUptime(START + 5); takesSecondTime(); },
    expected: { result: true, calls: [MODE, BOUNCE, MODE], current: MODE, waited: 3 } },
];

for (const [group, cases] of [['plain', plainCases], ['key-down guard', keyDownGuardCases],
  ['bounce', bounceCases]]) {
  for (const c of cases) {
    test(`selectOrvaneInput (${group}): ${c.name}`, () => {
      if (c.current) seed({}, c.current);
      if (c.arrange) c.arrange();
      assert.deepEqual(select(), c.expected);
    });
  }
}

test('selectOrvaneInput called again from JavaScript inside its own wait is refused', () => {
  seed(neverTakes);
  const inner = [];
  appkit.schedule(0.05, 'call', () => { inner.push(addon.selectOrvaneInput(), appkit.inputSourceSelectCalls()); });
  const outer = select();
  assert.deepEqual(inner, [false, [MODE]], 'the nested call selected nothing');
  assert.deepEqual(outer, { result: false, calls: [MODE, BOUNCE, MODE, ABC], current: ABC, waited: 4 });
  // Every way out clears the flag: the next call is served.
  seed({}, MODE);
  assert.equal(addon.selectOrvaneInput(), true);
  seed({ [MODE]: { enabled: false } });
  assert.equal(addon.selectOrvaneInput(), false);
  seed();
  assert.deepEqual(select().calls, [MODE]);
});

test('selectOrvaneInput answers false off the main thread without selecting', async () => {
  seed({}, OTHER);
  const messages = [];
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    parentPort.postMessage(require(workerData).selectOrvaneInput());
  `, { eval: true, workerData: addonPath });
  worker.on('message', (m) => messages.push(m));
  assert.equal(await new Promise((resolve) => worker.on('exit', resolve)), 0);
  assert.deepEqual(messages, [false]);
  assert.deepEqual(appkit.inputSourceSelectCalls(), []);
  assert.equal(appkit.currentInputSource(), OTHER);
});

// With the mode current, a change another process makes between two calls is seen by the second,
// whichever area of the machine it is in.
const changesBetweenCalls = [
  { name: 'secure input turned on', sim: ['set', 'system', 'secureInput', 'true'],
    expected: { result: false, calls: [], current: MODE, waited: 0 } },
  { name: 'the screen locked', sim: ['set', 'session', 'screenLocked', 'true'],
    undo: ['unset', 'session', 'screenLocked'],
    expected: { result: false, calls: [], current: MODE, waited: 0 } },
  { name: 'the mode disabled', sim: ['input-sources', 'disable', MODE],
    expected: { result: false, calls: [], current: ABC, waited: 0 } },
  { name: 'another source selected', sim: ['input-sources', 'select', OTHER],
    expected: { result: true, calls: [OTHER, MODE], current: MODE, waited: 1 } },
];
for (const c of changesBetweenCalls) {
  test(`selectOrvaneInput with the mode current sees a change by another process: ${c.name}`, (t) => {
    // The test reset leaves the session area alone.
    if (c.undo) t.after(() => spawnSync(sim, c.undo, { env: childEnv }));
    seed({}, MODE);
    assert.deepEqual(select(), { result: true, calls: [], current: MODE, waited: 0 });
    const r = spawnSync(sim, c.sim, { encoding: 'utf8', env: childEnv });
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(select(), c.expected);
  });
}

test('the registry that platform-sim seeds is the one selectOrvaneInput switches', () => {
  const sources = JSON.stringify([
    { id: BUNDLE, bundleId: BUNDLE, enabled: true, selectCapable: false },
    { id: MODE, bundleId: BUNDLE, enabled: true, selectCapable: true },
  ]);
  const r = spawnSync(sim, ['input-sources', 'seed', sources, OTHER], { encoding: 'utf8', env: childEnv });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(addon.selectOrvaneInput(), true);
  const current = spawnSync(sim, ['input-sources', 'current'], { encoding: 'utf8', env: childEnv });
  assert.match(current.stdout, new RegExp(`"id":"${MODE.replace(/\./g, '\\.')}"`));
});

// ---- observer ----

// Runs the main loop, as the application's loop would, until the test's own observer has seen
// `count` changes: the module's observer, added first, has then seen them too.
function deliverChanges(count, budgetMs = 10000) {
  const deadline = Date.now() + budgetMs;
  while (appkit.notificationsCounted() < count && Date.now() < deadline) appkit.runMainLoop(0.02);
  assert.equal(appkit.notificationsCounted(), count);
}

function simChange(verb, id) {
  const r = spawnSync(sim, ['input-sources', verb, id], { encoding: 'utf8', env: childEnv });
  assert.equal(r.status, 0, r.stderr);
}

test('observeInputSources refuses anything but one function', () => {
  for (const argv of [[], [1], ['callback'], [{}], [() => {}, () => {}], [null]]) {
    assert.throws(() => addon.observeInputSources(...argv),
      { name: 'TypeError', message: 'Expected input source change callback' }, `${argv.length} arguments`);
  }
});

test('a change of the enabled sources calls the callback with no arguments and this undefined', async () => {
  const calls = [];
  assert.equal(addon.observeInputSources(function changed(...argv) { calls.push({ self: this, argv }); }), true);
  appkit.countNotifications(ENABLED_CHANGED);
  simChange('disable', OTHER);
  deliverChanges(1);
  await until(() => calls.length >= 1);
  await flush();
  assert.deepEqual(calls, [{ self: undefined, argv: [] }]);
  // A selection change is not an enabled-sources change.
  appkit.schedule(0, 'currentInputSource', BOUNCE);
  appkit.runMainLoop(0.1);
  await flush();
  assert.equal(calls.length, 1);
});

test('ten changes in quick succession reach the callback once', async () => {
  let calls = 0;
  assert.equal(addon.observeInputSources(() => { calls += 1; }), true);
  appkit.countNotifications(ENABLED_CHANGED);
  for (let i = 0; i < 10; ++i) simChange(i % 2 ? 'enable' : 'disable', OTHER);
  // All ten are handled before JavaScript runs again: the queue of one holds the first call and
  // drops the rest.
  deliverChanges(10);
  await until(() => calls >= 1);
  await flush(50);
  assert.equal(calls, 1);
  // The queue emptied, the next change is heard again.
  simChange('disable', OTHER);
  deliverChanges(11);
  await until(() => calls >= 2);
  await flush(50);
  assert.equal(calls, 2);
});

test('observing again replaces the callback', async () => {
  const heard = [];
  assert.equal(addon.observeInputSources(() => heard.push('first')), true);
  assert.equal(addon.observeInputSources(() => heard.push('second')), true);
  appkit.countNotifications(ENABLED_CHANGED);
  simChange('disable', OTHER);
  deliverChanges(1);
  await until(() => heard.length >= 1);
  await flush(50);
  assert.deepEqual(heard, ['second']);
});

test('observeInputSources answers false off the main thread', async () => {
  const messages = [];
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    parentPort.postMessage(require(workerData).observeInputSources(() => {}));
  `, { eval: true, workerData: addonPath });
  worker.on('message', (m) => messages.push(m));
  assert.equal(await new Promise((resolve) => worker.on('exit', resolve)), 0);
  assert.deepEqual(messages, [false]);
});

test('an observing process ends by itself: the observer keeps nothing alive', () => {
  const script = `
    const addon = require(process.argv[1]);
    console.log(addon.observeInputSources(() => {}));
  `;
  const r = spawnSync(process.execPath, ['-e', script, addonPath], { encoding: 'utf8', timeout: 20000, env: childEnv });
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim(), 'true');
});
