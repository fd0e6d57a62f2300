'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { inspect } = require('node:util');
const { addon, appkit, handleOf } = require('./support');

test.beforeEach(() => appkit.reset());

const handleError = { name: 'TypeError', message: 'Expected an Electron native window handle' };
const noWindow = { name: 'Error', message: 'Native view has no window' };

// Each window function with the plain Error it throws for a missing argument.
const windowFunctions = [
  { name: 'attachWallpaper', missing: 'Wallpaper attachment requires the main thread and a window' },
  { name: 'windowInfo', missing: 'Window inspection requires a main-thread handle' },
  { name: 'configureDesktopOverlay', missing: 'Desktop overlay setup requires a main-thread window handle' },
  { name: 'configureInputStatusPanel', missing: 'Input status panel setup requires a main-thread window handle' },
];

function assertPlainError(fn, message) {
  assert.throws(fn, (e) => {
    assert.equal(e.constructor, Error);
    assert.equal(e.message, message);
    return true;
  });
}

test('a handle that is not an 8-byte Buffer is a TypeError', () => {
  const win = appkit.createWindow({});
  const bad = [Buffer.alloc(7), Buffer.alloc(9), Buffer.alloc(0), win.handle.subarray(0, 7),
    'handle', 8, 0n, null, undefined, {}, [1, 2, 3, 4, 5, 6, 7, 8], new ArrayBuffer(8), () => {}];
  for (const { name } of windowFunctions) {
    for (const value of bad) {
      assert.throws(() => addon[name](value), handleError, `${name}(${String(value)})`);
    }
  }
  // A padded copy of a good handle is still the wrong size.
  assert.throws(() => addon.windowInfo(Buffer.concat([win.handle, Buffer.alloc(1)])), handleError);
  assert.deepEqual(addon.windowInfo(Buffer.from(win.handle)).level, 0, 'a copied handle works');
});

test('a handle that names no live view with a window is an Error, never a crash', () => {
  // Everything is created before anything is released, so no freed address is handed out again.
  const live = appkit.createWindow({});
  const closed = appkit.createWindow({});
  const lone = appkit.createView();
  const stale = appkit.createView();
  appkit.release(closed.handle);
  appkit.release(stale);
  const handles = {
    zero: Buffer.alloc(8),
    forged: handleOf(0xdeadbeef),
    misaligned: handleOf(live.handle.readBigUInt64LE() + 1n),
    highBits: handleOf(0xffffffffffffff00n),
    closedWindow: closed.handle,
    releasedView: stale,
    viewWithoutWindow: lone,
  };
  for (const { name } of windowFunctions) {
    for (const [what, handle] of Object.entries(handles)) {
      assert.throws(() => addon[name](handle), noWindow, `${name} ${what}`);
    }
  }
  assert.equal(addon.windowInfo(live.handle).visible, true, 'the live window still works');
});

test('window functions without their argument throw their own Error', () => {
  for (const { name, missing } of windowFunctions) {
    assertPlainError(() => addon[name](), missing);
  }
});

test('the overlay and status panel setups take exactly one argument', () => {
  const win = appkit.createWindow({ collectionBehavior: 1 << 16 });
  assertPlainError(() => addon.configureDesktopOverlay(win.handle, true),
    'Desktop overlay setup requires a main-thread window handle');
  assertPlainError(() => addon.configureInputStatusPanel(win.handle, undefined),
    'Input status panel setup requires a main-thread window handle');
  assert.equal(appkit.windowState(win.handle).collectionBehaviorWrites, 0, 'the window was not touched');
  // Extra arguments are fine for the two that read optional ones.
  assert.equal(addon.windowInfo(win.handle, 1, 2).level, 0);
  assert.deepEqual(addon.attachWallpaper(win.handle, true, { x: 0, y: 0, width: 1, height: 1 }, 'extra'),
    { level: 0, editing: true });
});

test('bad wallpaper bounds throw after the window was prepared, without moving it', () => {
  const invalid = { name: 'TypeError', message: 'Invalid wallpaper bounds' };
  const size = { name: 'TypeError', message: 'Invalid wallpaper size' };
  const ok = { x: 0, y: 0, width: 100, height: 50 };
  const cases = [
    [{ ...ok, y: NaN }, invalid],
    [{ x: 0, y: 0, width: 100 }, invalid],
    [{ ...ok, x: Infinity }, invalid],
    [{ ...ok, height: -Infinity }, invalid],
    [{ ...ok, x: '5' }, invalid],
    [{ ...ok, width: 10n }, invalid],
    [{ ...ok, y: null }, invalid],
    [{ ...ok, x: new Number(1) }, invalid],
    [{ ...ok, get y() { throw new RangeError('getter'); } }, invalid],
    [{}, invalid],
    [null, invalid],
    [undefined, invalid],
    [42, invalid],
    [{ ...ok, width: 0 }, size],
    [{ ...ok, height: -1 }, size],
    [{ ...ok, width: -0 }, size],
    // A bad key comes before a bad size.
    [{ ...ok, width: 0, height: NaN }, invalid],
    // Finite bounds whose window origin is not a finite number.
    [{ x: 0, y: 1.7e308, width: 1, height: 1.7e308 }, invalid],
    [{ ...ok, y: -1.7e308 }, invalid, [{ x: 0, y: 0, width: 10, height: 1e308 }]],
    [ok, invalid, [{ x: 0, y: 1.7e308, width: 10, height: 1.7e308 }]],
    [{ ...ok, y: 1.7e308, height: 1e308 }, invalid, [{ x: 0, y: -1.7e308, width: 10, height: 1 }]],
  ];
  const desktop = appkit.desktopWindowLevel();
  for (const [bounds, error, screens = [{ x: 0, y: 0, width: 1440, height: 900 }]] of cases) {
    appkit.setScreens(screens);
    const other = appkit.createWindow({});
    const win = appkit.createWindow({ frame: { x: 1, y: 2, width: 3, height: 4 } });
    assert.throws(() => addon.attachWallpaper(win.handle, false, bounds), error, inspect(bounds));
    const state = appkit.windowState(win.handle);
    assert.equal(state.level, desktop + 1);
    assert.equal(state.collectionBehavior, 0x151);
    assert.equal(state.hidesOnDeactivate, false);
    assert.equal(state.hasShadow, false);
    assert.deepEqual(state.frame, { x: 1, y: 2, width: 3, height: 4 });
    assert.equal(state.frameDisplays, 0);
    assert.equal(appkit.windowOrder()[0], win.number, 'not ordered back');
    appkit.release(other.handle);
    appkit.release(win.handle);
  }
});

test('a bad handle leaves every other argument unread', () => {
  let touched = false;
  const bounds = { get x() { touched = true; return 0; }, y: 0, width: 1, height: 1 };
  assert.throws(() => addon.attachWallpaper(Buffer.alloc(3), false, bounds), handleError);
  assert.throws(() => addon.attachWallpaper(Buffer.alloc(8), false, bounds), noWindow);
  assert.equal(touched, false);
});
