'use strict';
// What the environment clean-up stops, in which order, and for which environment.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { spawnSync } = require('node:child_process');
const { addon, appkit, addonPath, testingPath, childEnv, makePng, eventType, flush, until, fakeApp } = require('./support');

fakeApp('com.apple.finder');

// Starts every stream, leaves events queued, and lets the process end by itself. The test module
// is loaded first, so its clean-up hook runs after the module's and prints what was torn down.
const childScript = `
  const [testingPath, addonPath, png, mode] = process.argv.slice(1);
  const appkit = require(testingPath);
  appkit.printJournalAtExit();
  const addon = require(addonPath);
  const win = appkit.createWindow({ frame: { x: 0, y: 0, width: 400, height: 300 } });
  appkit.setKeyWindow(win.handle);
  appkit.setMouseLocation(10, 10);
  appkit.setListenEventAccess(true);
  const results = [
    addon.setAppCursor(win.handle, Buffer.from(png, 'base64'), 16, 16, 0, 0, 'k'),
    addon.startDesktopInput(() => {}),
    addon.startPetKeyboard(() => {}),
    addon.startCursorClicks(() => {}),
    addon.observeInputSources(() => {}),
  ];
  // An icon read still walking Finder's tree when the environment goes.
  appkit.setProcessTrusted(true);
  appkit.setAccessibilityMessageDelay(0.05);
  for (const pid of appkit.runningApplicationPids('com.apple.finder')) {
    appkit.setAccessibilityTree(pid, JSON.stringify({ AXWindows: [{ AXRole: 'AXScrollArea', AXPosition: [0, 0],
      AXSize: [800, 600], AXChildren: [{ AXRole: 'AXImage', AXPosition: [1, 1], AXSize: [10, 10] }] }] }));
  }
  addon.readDesktopIconLayout().then((layout) => console.log('icons ' + layout.available));
  appkit.postEvent({ type: 2, x: 10, y: 40 }, false, 10);
  appkit.postEvent({ type: 1 }, false, 3);
  appkit.postTapEvent({ type: 10, keyCode: 0 }, 10);
  console.log('started ' + JSON.stringify(results));
  // Leaves while the icon read is still walking.
  if (mode === 'exit') setTimeout(() => process.exit(0), 20);
`;

const tearDowns = [
  'journal: monitor-removed local 0x80201E0',
  'journal: monitor-removed global 0x64000FE',
  'journal: tap-invalidated 0x1C00',
  'journal: monitor-removed local 0x2',
  'journal: monitor-removed global 0x2',
  'journal: observer-removed com.apple.Carbon.TISNotifyEnabledKeyboardInputSourcesChanged',
];

function runChild(mode) {
  const r = spawnSync(process.execPath,
    ['-e', childScript, testingPath, addonPath, makePng(16, 16).toString('base64'), mode],
    { encoding: 'utf8', timeout: 30000, env: childEnv });
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr, '');
  return r.stdout.trim().split('\n');
}

test('a process that ends by itself tears the streams down in order', () => {
  // The pending icon read keeps the process until it has resolved.
  assert.deepEqual(runChild('end'), ['started [true,true,true,true,true]', 'icons true', ...tearDowns]);
});

test('a process that exits during an icon read leaves cleanly', () => {
  // process.exit skips the environment clean-up of the main thread in this Node; the walk still
  // running on its worker thread must not bring the process down on its way out.
  assert.deepEqual(runChild('exit'), ['started [true,true,true,true,true]']);
});

test('a Worker that loads the module and ends leaves the main thread\'s streams running', async () => {
  appkit.reset();
  const win = appkit.createWindow({ frame: { x: 0, y: 0, width: 400, height: 300 } });
  appkit.setKeyWindow(win.handle);
  appkit.setMouseLocation(10, 10);
  appkit.setListenEventAccess(true);
  const received = [];
  assert.equal(addon.setAppCursor(win.handle, makePng(16, 16), 16, 16, 0, 0, 'main'), true);
  assert.equal(addon.startDesktopInput((t) => received.push(t)), true);
  assert.equal(addon.startPetKeyboard((t) => received.push(t)), true);
  assert.equal(addon.startCursorClicks(() => received.push('click')), true);
  // The journal below stays empty: the main thread's observer is not removed either.
  assert.equal(addon.observeInputSources(() => received.push('sources')), true);
  const monitors = appkit.installedMonitors();
  appkit.recordJournal(true);
  try {
    for (const body of ['', 'm.readDesktopIconLayout();', 'process.exit(2);']) {
      await new Promise((resolve, reject) => {
        const worker = new Worker(`const m = require(${JSON.stringify(addonPath)}); ${body}`, { eval: true });
        worker.once('error', reject);
        worker.once('exit', resolve);
      });
    }
    assert.deepEqual(appkit.journal(), []);
    assert.equal(appkit.installedMonitors(), monitors);
    assert.equal(addon.inputDiagnostics().monitorRegistered, true);
    assert.equal(addon.isPetKeyboardRunning(), true);
    assert.equal(addon.appCursorDiagnostics().desiredActive, true);
    appkit.postEvent({ type: eventType.leftMouseDown, x: 10, y: 40 }, false);
    appkit.postTapEvent({ type: 10, keyCode: 1 });
    await flush();
    assert.equal(received.length, 3);
  } finally {
    appkit.recordJournal(false);
    addon.stopDesktopInput();
    addon.stopPetKeyboard();
    addon.stopCursorClicks();
    addon.suspendAppCursor();
  }
});

// Workers that try to start or stop the desktop stream, each ending its own way: by itself, through
// process.exit, and stopped from outside while still trying. Off the main thread even a missing
// callback only gets false.
const streamWorkers = [
  { body: 'tries.push(m.startDesktopInput()); for (let i = 0; i < 200; i += 1) tries.push(m.startDesktopInput(() => {}), m.stopDesktopInput(), m.inputDiagnostics(), m.appCursorDiagnostics());' },
  { body: 'tries.push(m.startDesktopInput(() => {}, true)); post(); process.exit(2);', code: 2 },
  { body: 'tries.push(m.startDesktopInput(() => {})); post(); for (;;) m.stopDesktopInput();', code: 1, terminate: true },
];

test('a Worker cannot start or stop the desktop stream while its events flow on the main thread', async () => {
  appkit.reset();
  const received = [];
  assert.equal(addon.startDesktopInput((t) => received.push(JSON.parse(t))), true);
  appkit.recordJournal(true);
  // The main thread keeps posting clicks on the bare desktop on every turn of its event loop while
  // the Workers run and end.
  const click = { type: eventType.leftMouseDown, x: 100, y: 200, clickCount: 1 };
  let posted = 0;
  let posting = true;
  const pump = () => {
    appkit.postEvent(click, false, 4);
    posted += 4;
    if (posting) setImmediate(pump);
  };
  try {
    pump();
    const outcomes = await Promise.all(streamWorkers.map(({ body, terminate }) => new Promise((resolve, reject) => {
      const worker = new Worker(`
        const { parentPort } = require('node:worker_threads');
        const m = require(${JSON.stringify(addonPath)});
        const tries = [];
        const post = () => parentPort.postMessage(tries);
        ${body}
        post();
      `, { eval: true });
      let tries = null;
      worker.once('message', (m) => {
        tries = m;
        if (terminate) worker.terminate();
      });
      worker.once('error', reject);
      worker.once('exit', (code) => resolve({ code, tries }));
    })));
    const postedWhileWorkersRan = posted;
    posting = false;
    await flush();
    streamWorkers.forEach(({ code = 0 }, i) => {
      assert.equal(outcomes[i].code, code, `worker ${i}`);
      const { tries } = outcomes[i];
      assert.ok(tries.length > 0, `worker ${i} tried`);
      assert.deepEqual(tries.filter((r) => r !== false), [], `worker ${i} answered other than false`);
    });
    assert.deepEqual(appkit.journal(), []);
    const diagnostics = addon.inputDiagnostics();
    assert.equal(diagnostics.monitorRegistered, true);
    // No Worker reset the counters or took the stream over: every click was seen, and what was
    // queued reached the main thread's callback.
    assert.ok(postedWhileWorkersRan > 4, `${postedWhileWorkersRan} clicks posted while the Workers ran`);
    assert.equal(diagnostics.seen, posted);
    assert.equal(diagnostics.accepted, posted);
    assert.ok(diagnostics.queued > 0);
    await until(() => received.length >= diagnostics.queued);
    assert.equal(received.length, diagnostics.queued);
    assert.ok(received.every((e) => e.type === 'pointerdown' && e.x === 100 && e.y === 200));
    appkit.postEvent({ ...click, type: eventType.leftMouseUp });
    await until(() => received.length > diagnostics.queued);
    assert.equal(received.length, diagnostics.queued + 1);
    assert.equal(received.at(-1).type, 'pointerup');
  } finally {
    posting = false;
    appkit.recordJournal(false);
    addon.stopDesktopInput();
  }
});
