'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { spawnSync } = require('node:child_process');
const { addon, appkit, addonPath, childEnv } = require('./support');

test.beforeEach(() => appkit.reset());

// Runs `body` in a Worker that has loaded the module as `addon`; resolves with its messages and
// exit code.
function inWorker(body, workerData) {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const addon = require(workerData.addonPath);
    const post = (value) => parentPort.postMessage(value);
    const attempt = (fn) => {
      try { return { value: fn() }; } catch (e) { return { error: e.constructor.name, message: e.message }; }
    };
    ${body}
  `;
  return new Promise((resolve, reject) => {
    const messages = [];
    const worker = new Worker(source, { eval: true, workerData: { addonPath, ...workerData } });
    worker.on('message', (m) => messages.push(m));
    worker.on('error', reject);
    worker.on('exit', (code) => resolve({ code, messages }));
  });
}

test('window functions called off the main thread throw their Error before looking at the handle', async () => {
  const win = appkit.createWindow({ collectionBehavior: 1 << 16 });
  const { code, messages } = await inWorker(`
    const h = Buffer.from(workerData.handle);
    const bounds = { x: 0, y: 0, width: 1, height: 1 };
    post({
      attachWallpaper: attempt(() => addon.attachWallpaper(h, false, bounds)),
      windowInfo: attempt(() => addon.windowInfo(h)),
      configureDesktopOverlay: attempt(() => addon.configureDesktopOverlay(h)),
      configureInputStatusPanel: attempt(() => addon.configureInputStatusPanel(h)),
      badHandle: attempt(() => addon.windowInfo(Buffer.alloc(3))),
    });
  `, { handle: win.handle });
  assert.equal(code, 0);
  const error = (message) => ({ error: 'Error', message });
  assert.deepEqual(messages, [{
    attachWallpaper: error('Wallpaper attachment requires the main thread and a window'),
    windowInfo: error('Window inspection requires a main-thread handle'),
    configureDesktopOverlay: error('Desktop overlay setup requires a main-thread window handle'),
    configureInputStatusPanel: error('Input status panel setup requires a main-thread window handle'),
    badHandle: error('Window inspection requires a main-thread handle'),
  }]);
  const state = appkit.windowState(win.handle);
  assert.equal(state.level, 0, 'the window was not touched');
  assert.equal(state.collectionBehaviorWrites, 0);
  assert.equal(state.hasShadow, true);
});

test('permissions and leftMouseDown answer on any thread', async () => {
  appkit.setProcessTrusted(true);
  appkit.setPressedMouseButtons(1);
  const { code, messages } = await inWorker(`
    post({ permissions: addon.permissions(), down: addon.leftMouseDown() });
  `);
  assert.equal(code, 0);
  assert.deepEqual(messages, [{ permissions: { accessibility: true, inputMonitoring: false }, down: true }]);
});

test('workers that load the module and end leave the main environment using it undisturbed', async () => {
  appkit.setProcessTrusted(true);
  const desktop = appkit.desktopWindowLevel();
  const win = appkit.createWindow({});
  addon.attachWallpaper(win.handle);
  const expectedInfo = {
    level: desktop + 1, desktopLevel: desktop + 1, collectionBehavior: 0x151, visible: true,
    ignoresMouseEvents: false,
  };
  // The main thread keeps calling the module on every turn of its event loop while the workers'
  // environments are torn down on their own threads.
  let calls = 0;
  let failure = null;
  let using = true;
  const use = () => {
    try {
      assert.deepEqual(addon.windowInfo(win.handle), expectedInfo);
      assert.deepEqual(addon.permissions(), { accessibility: true, inputMonitoring: false });
      calls += 1;
    } catch (e) {
      failure ??= e;
    }
    if (using) setImmediate(use);
  };
  use();
  // Workers end one after the other, side by side, through process.exit, and stopped from outside
  // while busy.
  assert.deepEqual(await inWorker(`post(Object.getOwnPropertyNames(addon).length);`),
    { code: 0, messages: [Object.getOwnPropertyNames(addon).length] });
  const together = await Promise.all([1, 2, 3].map(() => inWorker(`post(addon.leftMouseDown());`)));
  for (const r of together) assert.deepEqual(r, { code: 0, messages: [false] });
  assert.deepEqual(await inWorker(`addon.permissions(); process.exit(4);`), { code: 4, messages: [] });
  const busy = new Worker(`require(${JSON.stringify(addonPath)}); setInterval(() => {}, 1000);`, { eval: true });
  await new Promise((resolve) => busy.once('online', resolve));
  assert.equal(await busy.terminate(), 1);
  using = false;
  assert.equal(failure, null);
  assert.ok(calls > 1, `the main thread called the module ${calls} times`);
  assert.deepEqual(addon.windowInfo(win.handle), expectedInfo);
  assert.deepEqual(appkit.windowOrder(), [win.number]);
  assert.deepEqual(addon.attachWallpaper(win.handle, true), { level: 0, editing: true });
});

test('a process that loaded the module exits normally', () => {
  const script = `
    const addon = require(process.argv[1]);
    addon.permissions();
    if (process.argv[2] === 'exit') process.exit(3);
  `;
  for (const [mode, status] of [['end', 0], ['exit', 3]]) {
    const r = spawnSync(process.execPath, ['-e', script, addonPath, mode], { encoding: 'utf8', timeout: 20000, env: childEnv });
    assert.equal(r.signal, null, `${mode}: ${r.stderr}`);
    assert.equal(r.status, status, `${mode}: ${r.stderr}`);
    assert.equal(r.stderr, '');
  }
});
