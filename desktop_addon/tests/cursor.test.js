'use strict';
// The app cursor override over the application's own windows, and the click notifier.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { addon, appkit, addonPath, flush, recorder, eventType, makePng } = require('./support');

const png32 = makePng(32, 32);
const png512 = makePng(512, 512);
// Signature and header of a 32 x 32 PNG, then bytes no decoder accepts.
const undecodable = Buffer.concat([png32.subarray(0, 33), Buffer.alloc(40, 0xab)]);

let win;
function setUp() {
  addon.restoreAppCursor();
  addon.stopCursorClicks();
  appkit.reset();
  win = appkit.createWindow({ frame: { x: 100, y: 100, width: 400, height: 300 } });
  appkit.setKeyWindow(win.handle);
  appkit.setApplicationActive(true);
  appkit.setMouseLocation(200, 200);
}
test.beforeEach(setUp);
test.after(() => { addon.restoreAppCursor(); addon.stopCursorClicks(); });

// The counters live as long as the process: tests look at what changed.
function counters() {
  const d = addon.appCursorDiagnostics();
  return { sets: d.sets, restores: d.restores, checks: d.checks, reasserts: d.reasserts };
}
function changed(before) {
  const now = counters();
  return Object.fromEntries(Object.keys(now).map((k) => [k, now[k] - before[k]]));
}

const set = (overrides = {}) => {
  const a = { handle: win.handle, png: png32, width: 16, height: 16, hotspotX: 1, hotspotY: 2, key: 'arrow-16', ...overrides };
  return addon.setAppCursor(a.handle, a.png, a.width, a.height, a.hotspotX, a.hotspotY, a.key);
};

function withHeader(png, width, height) {
  const copy = Buffer.from(png);
  copy.writeUInt32BE(width, 16);
  copy.writeUInt32BE(height, 20);
  return copy;
}

test('a valid cursor becomes the wanted one and shows at once', () => {
  const before = counters();
  assert.equal(set(), true);
  assert.deepEqual(appkit.currentCursor(), { arrow: false, width: 16, height: 16, pixelsWide: 32, pixelsHigh: 32, hotspotX: 1, hotspotY: 2 });
  const d = addon.appCursorDiagnostics();
  assert.deepEqual(Object.keys(d), ['sets', 'restores', 'checks', 'reasserts', 'localMonitorRegistered', 'repairQueued',
    'desiredActive', 'width', 'height', 'hotspotX', 'hotspotY']);
  assert.deepEqual({ ...d, ...changed(before) }, { sets: 1, restores: 0, checks: 1, reasserts: 0, localMonitorRegistered: true,
    repairQueued: false, desiredActive: true, width: 16, height: 16, hotspotX: 1, hotspotY: 2 });
});

test('not exactly seven arguments is a TypeError', () => {
  const args = [win.handle, png32, 16, 16, 1, 2, 'k'];
  for (const list of [args.slice(0, 6), [...args, 'extra'], []]) {
    assert.throws(() => addon.setAppCursor(...list), { name: 'TypeError', message: 'Invalid app cursor arguments' });
  }
  assert.throws(() => addon.setAppCursor(Buffer.alloc(3), png32, 16, 16, 1, 2, 'k'),
    { name: 'TypeError', message: 'Expected an Electron native window handle' });
});

// An ineligible window returns false before any other argument is looked at, and creates nothing.
const ineligible = [
  ['the application is inactive', () => appkit.setApplicationActive(false)],
  ['another window is key', () => appkit.setKeyWindow(appkit.createWindow({}).handle)],
  ['no window is key', () => appkit.setKeyWindow(null)],
  ['the pointer is outside the content', () => appkit.setMouseLocation(99, 200)],
  ['the pointer is on the far edge', () => appkit.setMouseLocation(500, 200)],
];
for (const [name, arrange] of ineligible) {
  test(`ineligible window: ${name}`, () => {
    arrange();
    const before = counters();
    assert.equal(addon.setAppCursor(win.handle, 'not a png', NaN, 0, 0, 0, ''), false);
    const d = addon.appCursorDiagnostics();
    assert.deepEqual([d.desiredActive, d.localMonitorRegistered], [false, false]);
    assert.deepEqual(changed(before), { sets: 0, restores: 0, checks: 0, reasserts: 0 });
    assert.equal(appkit.installedMonitors(), 0);
  });
}

test('a hidden window is not eligible', () => {
  const hidden = appkit.createWindow({ frame: { x: 100, y: 100, width: 400, height: 300 }, visible: false });
  appkit.setKeyWindow(hidden.handle);
  assert.equal(addon.setAppCursor(hidden.handle, png32, 16, 16, 1, 2, 'k'), false);
});

const key158 = 'k'.repeat(158);
// Each row: the arguments changed, and the error (null: accepted).
const validation = [
  ['PNG not a Buffer', { png: 'png' }, 'TypeError', 'Invalid cursor PNG'],
  ['PNG of 23 bytes', { png: png32.subarray(0, 23) }, 'TypeError', 'Invalid cursor PNG'],
  ['PNG over 2 MiB', { png: Buffer.concat([png32, Buffer.alloc(2 * 1024 * 1024)]) }, 'TypeError', 'Invalid cursor PNG'],
  ['wrong signature', { png: Buffer.concat([Buffer.from('GIF89a..'), png32.subarray(8)]) }, 'TypeError', 'Cursor pixels out of range'],
  ['header width 0', { png: withHeader(png32, 0, 32) }, 'TypeError', 'Cursor pixels out of range'],
  ['header width 513', { png: withHeader(png32, 513, 32) }, 'TypeError', 'Cursor pixels out of range'],
  ['header height 513', { png: withHeader(png32, 32, 513) }, 'TypeError', 'Cursor pixels out of range'],
  ['width NaN', { width: NaN }, 'TypeError', 'Invalid cursor geometry'],
  ['height Infinity', { height: Infinity }, 'TypeError', 'Invalid cursor geometry'],
  ['hotspot as text', { hotspotX: '1' }, 'TypeError', 'Invalid cursor geometry'],
  ['hotspot missing type', { hotspotY: null }, 'TypeError', 'Invalid cursor geometry'],
  ['width 0.5', { width: 0.5 }, 'TypeError', 'Cursor geometry out of range'],
  ['height 97', { height: 97 }, 'TypeError', 'Cursor geometry out of range'],
  ['hotspot at the width', { width: 96, height: 96, hotspotX: 96, hotspotY: 0 }, 'TypeError', 'Cursor geometry out of range'],
  ['negative hotspot', { hotspotY: -0.1 }, 'TypeError', 'Cursor geometry out of range'],
  ['empty key', { key: '' }, 'TypeError', 'Invalid cursor cache key'],
  ['key not a string', { key: 42 }, 'TypeError', 'Invalid cursor cache key'],
  ['key of 159 bytes', { key: 'k'.repeat(159) }, 'TypeError', 'Invalid cursor cache key'],
  ['key of 160 bytes', { key: 'k'.repeat(160) }, 'TypeError', 'Invalid cursor cache key'],
  // Cut at 159 bytes this would end on a character boundary at 157 bytes: still refused.
  ['key of 159 bytes ending in a two-byte character', { key: `${'k'.repeat(157)}é` }, 'TypeError', 'Invalid cursor cache key'],
  ['undecodable image', { png: undecodable, key: 'never-cached' }, 'Error', 'Cursor image could not be decoded'],
  ['512 x 512 pixels at 96 points, hotspot 95.5', { png: png512, width: 96, height: 96, hotspotX: 95.5, hotspotY: 0, key: 'big' }, null],
  ['key of 158 bytes', { key: key158 }, null],
  ['key of 79 two-byte characters', { key: 'é'.repeat(79) }, null],
];

test('the arguments are checked in order, and a failure leaves the wanted cursor as it was', () => {
  assert.equal(set({ key: 'kept' }), true);
  for (const [name, overrides, errorName, message] of validation) {
    if (errorName === null) {
      assert.equal(set(overrides), true, name);
      assert.equal(set({ key: 'kept' }), true);
      continue;
    }
    assert.throws(() => set(overrides), (e) => e.constructor.name === errorName && e.message === message, name);
    const d = addon.appCursorDiagnostics();
    assert.deepEqual([d.desiredActive, d.width, d.hotspotX], [true, 16, 1], name);
  }
});

test('two keys that agree in their first 157 bytes never share a cursor', () => {
  const stem = 'k'.repeat(157);
  assert.equal(set({ key: stem }), true);
  // A 159-byte key cut at the character boundary would be the stem and hit its cursor.
  assert.throws(() => set({ key: `${stem}é`, png: undecodable }), { message: 'Invalid cursor cache key' });
});

test('a cache hit reuses the cursor and ignores the PNG and geometry passed with it', () => {
  assert.equal(set({ key: 'shared', width: 16, hotspotX: 1 }), true);
  assert.equal(set({ key: 'shared', png: undecodable, width: 20, height: 20, hotspotX: 5, hotspotY: 5 }), true);
  assert.deepEqual(appkit.currentCursor(), { arrow: false, width: 16, height: 16, pixelsWide: 32, pixelsHigh: 32, hotspotX: 1, hotspotY: 2 });
  // The geometry shown is the last call's.
  const d = addon.appCursorDiagnostics();
  assert.deepEqual([d.width, d.height, d.hotspotX, d.hotspotY], [20, 20, 5, 5]);
});

test('the cache keeps at most 128 cursors, dropping the least recently used', () => {
  for (let i = 0; i < 129; ++i) assert.equal(set({ key: `c${i}` }), true);
  assert.throws(() => set({ key: 'c0', png: undecodable }), { message: 'Cursor image could not be decoded' });
  assert.equal(set({ key: 'c128', png: undecodable }), true);
  assert.equal(set({ key: 'c1', png: undecodable }), true);
});

test('the cache keeps at most 16 MiB of pixels', () => {
  for (let i = 0; i < 17; ++i) assert.equal(set({ key: `big${i}`, png: png512 }), true);
  assert.throws(() => set({ key: 'big0', png: undecodable }), { message: 'Cursor image could not be decoded' });
  assert.equal(set({ key: 'big16', png: undecodable }), true);
});

test('setting the same cursor again counts a reassertion only when it had to be set again', () => {
  const before = counters();
  set({ key: 'r' });
  set({ key: 'r' });
  assert.deepEqual(changed(before), { checks: 2, sets: 1, reasserts: 0, restores: 0 });
  appkit.resetCurrentCursor();
  set({ key: 'r' });
  assert.deepEqual(changed(before), { checks: 3, sets: 2, reasserts: 1, restores: 0 });
  // Another cursor for the same window is a set, not a reassertion.
  set({ key: 'other' });
  assert.deepEqual(changed(before), { checks: 4, sets: 3, reasserts: 1, restores: 0 });
});

const moved = () => ({ type: eventType.mouseMoved, windowNumber: win.number });

test('pointer activity over the window queues one repair on the main queue, which puts the cursor back', () => {
  const before = counters();
  set();
  appkit.resetCurrentCursor();
  for (let i = 0; i < 5; ++i) appkit.postEvent(moved(), true);
  appkit.postEvent({ type: eventType.cursorUpdate, windowNumber: win.number }, true);
  assert.equal(appkit.mainQueueLength(), 1);
  assert.equal(addon.appCursorDiagnostics().repairQueued, true);
  assert.equal(appkit.drainMainQueue(), 1);
  assert.equal(appkit.currentCursor().arrow, false);
  assert.equal(addon.appCursorDiagnostics().repairQueued, false);
  assert.deepEqual(changed(before), { sets: 2, reasserts: 1, checks: 2, restores: 0 });
  // Once it ran, the next activity may queue another.
  appkit.postEvent(moved(), true);
  assert.equal(appkit.mainQueueLength(), 1);
  appkit.drainMainQueue();
  assert.deepEqual(changed(before), { sets: 2, reasserts: 1, checks: 3, restores: 0 }, 'the cursor already showed');
});

test('activity elsewhere, of other kinds or from other applications queues nothing', () => {
  set();
  const other = appkit.createWindow({});
  appkit.postEvent({ type: eventType.mouseMoved, windowNumber: other.number }, true);
  appkit.postEvent({ type: eventType.leftMouseDown, windowNumber: win.number }, true);
  appkit.postEvent(moved(), false);
  appkit.setMouseLocation(0, 0);
  appkit.postEvent(moved(), true);
  assert.equal(appkit.mainQueueLength(), 0);
});

test('a repair queued before suspendAppCursor sets nothing when it runs', () => {
  const start = counters();
  set();
  appkit.resetCurrentCursor();
  appkit.postEvent(moved(), true);
  const before = appkit.cursorSets();
  assert.equal(addon.suspendAppCursor(), true);
  appkit.drainMainQueue();
  assert.equal(appkit.cursorSets(), before);
  assert.equal(appkit.currentCursor().arrow, true);
  assert.deepEqual({ ...addon.appCursorDiagnostics(), ...changed(start) }, { sets: 1, restores: 0, checks: 1, reasserts: 0,
    localMonitorRegistered: false, repairQueued: false, desiredActive: false, width: 16, height: 16, hotspotX: 1, hotspotY: 2 });
  assert.equal(appkit.installedMonitors(), 0);
});

test('a repair queued before a new cursor is set does nothing', () => {
  set({ key: 'first' });
  appkit.resetCurrentCursor();
  appkit.postEvent(moved(), true);
  set({ key: 'second' });
  const sets = addon.appCursorDiagnostics().sets;
  appkit.drainMainQueue();
  assert.equal(addon.appCursorDiagnostics().sets, sets);
});

test('restoreAppCursor empties the cache and shows the arrow; suspend keeps the cursor showing', () => {
  set({ key: 'gone' });
  assert.equal(addon.suspendAppCursor(), true);
  assert.equal(appkit.currentCursor().arrow, false, 'suspend leaves the cursor as it is');
  assert.equal(set({ key: 'gone', png: undecodable }), true, 'suspend keeps the cache');
  const restores = addon.appCursorDiagnostics().restores;
  assert.equal(addon.restoreAppCursor(), true);
  assert.equal(appkit.currentCursor().arrow, true);
  assert.equal(addon.appCursorDiagnostics().restores, restores + 1);
  assert.throws(() => set({ key: 'gone', png: undecodable }), { message: 'Cursor image could not be decoded' });
});

test('left clicks in this and other applications call back without arguments; four wait at most', async () => {
  const cb = recorder();
  assert.equal(addon.startCursorClicks(cb), true);
  assert.equal(appkit.installedMonitors(), 2);
  appkit.postEvent({ type: eventType.leftMouseDown }, true);
  appkit.postEvent({ type: eventType.leftMouseDown }, false);
  appkit.postEvent({ type: eventType.rightMouseDown }, false);
  await flush();
  assert.deepEqual(cb.calls, [[], []]);
  appkit.postEvent({ type: eventType.leftMouseDown }, false, 5);
  await flush();
  assert.equal(cb.calls.length, 6);
  assert.equal(addon.stopCursorClicks(), true);
  appkit.postEvent({ type: eventType.leftMouseDown }, false);
  await flush();
  assert.equal(cb.calls.length, 6);
  assert.equal(appkit.installedMonitors(), 0);
});

test('a click start checks its argument, replaces the running notifier and fails cleanly', async () => {
  const first = recorder();
  addon.startCursorClicks(first);
  for (const args of [[], [() => {}, () => {}], ['f']]) {
    assert.throws(() => addon.startCursorClicks(...args), { name: 'TypeError', message: 'Expected cursor click callback' });
  }
  assert.equal(appkit.installedMonitors(), 2, 'a refused start leaves the notifier running');
  const second = recorder();
  addon.startCursorClicks(second);
  appkit.postEvent({ type: eventType.leftMouseDown }, false);
  await flush();
  assert.deepEqual([first.calls.length, second.calls.length], [0, 1]);
  for (const [global, local] of [[true, false], [false, true]]) {
    appkit.failMonitorInstalls(global, local);
    assert.equal(addon.startCursorClicks(() => {}), false);
    assert.equal(appkit.installedMonitors(), 0);
  }
});

test('off the main thread the cursor and click functions refuse', async () => {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const addon = require(workerData.addonPath);
    let setError = null;
    try { addon.setAppCursor(1, 2, 3, 4, 5, 6, 7); } catch (e) { setError = e.message; }
    parentPort.postMessage({
      restore: addon.restoreAppCursor(), suspend: addon.suspendAppCursor(),
      start: addon.startCursorClicks(() => {}), stop: addon.stopCursorClicks(), setError,
    });
  `;
  set();
  const message = await new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true, workerData: { addonPath } });
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  assert.deepEqual(message, { restore: false, suspend: false, start: false, stop: false, setError: 'Invalid app cursor arguments' });
  assert.equal(addon.appCursorDiagnostics().desiredActive, true);
});
