'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, appkit, behavior, nonactivatingPanel, preventsActivation } = require('./support');

const wallpaperBehavior = behavior.canJoinAllSpaces | behavior.stationary | behavior.ignoresCycle |
  behavior.fullScreenAuxiliary;

test.beforeEach(() => appkit.reset());

test('attachWallpaper puts the window at the desktop level and behind the others', () => {
  const desktop = appkit.desktopWindowLevel();
  const other = appkit.createWindow({});
  const win = appkit.createWindow({ frame: { x: 5, y: 6, width: 7, height: 8 } });
  assert.deepEqual(appkit.windowOrder(), [win.number, other.number]);

  const result = addon.attachWallpaper(win.handle);
  assert.deepEqual(result, { level: desktop + 1, editing: false });
  assert.deepEqual(Object.keys(result), ['level', 'editing']);
  const state = appkit.windowState(win.handle);
  assert.equal(state.level, desktop + 1);
  assert.equal(state.collectionBehavior, wallpaperBehavior);
  assert.equal(state.collectionBehavior, 0x151);
  assert.equal(state.hidesOnDeactivate, false);
  assert.equal(state.hasShadow, false);
  assert.deepEqual(state.frame, { x: 5, y: 6, width: 7, height: 8 }, 'no bounds: frame untouched');
  assert.deepEqual(appkit.windowOrder(), [other.number, win.number]);
});

test('attachWallpaper while editing keeps the normal level and the window order', () => {
  const other = appkit.createWindow({});
  const win = appkit.createWindow({});
  assert.deepEqual(addon.attachWallpaper(win.handle, true), { level: 0, editing: true });
  assert.deepEqual(appkit.windowOrder(), [win.number, other.number]);
  const state = appkit.windowState(win.handle);
  assert.equal(state.level, 0);
  assert.equal(state.collectionBehavior, wallpaperBehavior);
  assert.equal(state.hasShadow, false);
});

test('attachWallpaper reads only a real boolean as the editing flag', () => {
  const desktop = appkit.desktopWindowLevel();
  for (const flag of ['yes', 1, {}, null, undefined, false]) {
    const win = appkit.createWindow({});
    assert.deepEqual(addon.attachWallpaper(win.handle, flag), { level: desktop + 1, editing: false },
      String(flag));
  }
});

test('attachWallpaper converts top-left bounds to the primary screen', () => {
  const cases = [
    { screens: [{ x: 0, y: 0, width: 1440, height: 900 }],
      bounds: { x: 0, y: 0, width: 100, height: 50 }, frame: { x: 0, y: 850, width: 100, height: 50 } },
    { screens: [{ x: 0, y: 0, width: 1440, height: 900 }, { x: 1440, y: -200, width: 800, height: 2000 }],
      bounds: { x: 20.5, y: 100, width: 300, height: 200 },
      frame: { x: 20.5, y: 600, width: 300, height: 200 } },
    { screens: [{ x: 0, y: 100, width: 1000, height: 500 }],
      bounds: { x: -10, y: 50, width: 10, height: 10 }, frame: { x: -10, y: 540, width: 10, height: 10 } },
    // Without a screen the top edge is 0.
    { screens: [], bounds: { x: 1, y: 2, width: 3, height: 4 }, frame: { x: 1, y: -6, width: 3, height: 4 } },
    // Far out but still a finite origin.
    { screens: [{ x: 0, y: 0, width: 1440, height: 900 }],
      bounds: { x: 0, y: -1.7e308, width: 1, height: 1e308 },
      frame: { x: 0, y: 900 + 1.7e308 - 1e308, width: 1, height: 1e308 } },
  ];
  for (const c of cases) {
    appkit.setScreens(c.screens);
    const win = appkit.createWindow({});
    const before = appkit.windowState(win.handle).frameDisplays;
    addon.attachWallpaper(win.handle, false, c.bounds);
    const state = appkit.windowState(win.handle);
    assert.deepEqual(state.frame, c.frame, JSON.stringify(c));
    assert.equal(state.frameDisplays, before + 1, 'frame set with display');
  }
  // Extra keys are ignored; editing with bounds moves the window but does not order it back.
  const win = appkit.createWindow({});
  const other = appkit.createWindow({});
  appkit.setScreens([{ x: 0, y: 0, width: 800, height: 600 }]);
  assert.deepEqual(addon.attachWallpaper(win.handle, true, { x: 1, y: 1, width: 2, height: 2, z: 'x' }),
    { level: 0, editing: true });
  assert.deepEqual(appkit.windowState(win.handle).frame, { x: 1, y: 597, width: 2, height: 2 });
  assert.equal(appkit.windowOrder()[0], other.number);
});

test('windowInfo reports level, desktop level, behaviour, visibility and mouse handling', () => {
  const desktop = appkit.desktopWindowLevel();
  const win = appkit.createWindow({
    level: 3, collectionBehavior: 2 ** 40 + behavior.primary, visible: false, ignoresMouseEvents: true,
  });
  const info = addon.windowInfo(win.handle);
  assert.deepEqual(Object.keys(info),
    ['level', 'desktopLevel', 'collectionBehavior', 'visible', 'ignoresMouseEvents']);
  assert.deepEqual(info, {
    level: 3, desktopLevel: desktop + 1, collectionBehavior: behavior.primary, visible: false,
    ignoresMouseEvents: true,
  });
  // One above the level a macOS window server gives the desktop window.
  assert.equal(info.desktopLevel, -2147483622);
  addon.attachWallpaper(win.handle);
  assert.deepEqual(addon.windowInfo(win.handle), {
    level: desktop + 1, desktopLevel: desktop + 1, collectionBehavior: 0x151, visible: true,
    ignoresMouseEvents: true,
  });
});

test('configureDesktopOverlay joins all applications instead of primary or auxiliary', () => {
  const cases = [
    { from: 0, to: behavior.canJoinAllApplications },
    { from: behavior.primary | behavior.canJoinAllSpaces, to: behavior.canJoinAllApplications | behavior.canJoinAllSpaces },
    { from: behavior.auxiliary | behavior.primary | behavior.stationary,
      to: behavior.canJoinAllApplications | behavior.stationary },
  ];
  for (const c of cases) {
    const win = appkit.createWindow({ collectionBehavior: c.from });
    assert.equal(addon.configureDesktopOverlay(win.handle), undefined);
    const state = appkit.windowState(win.handle);
    assert.equal(state.collectionBehavior, c.to);
    assert.equal(state.collectionBehaviorWrites, 1);
    assert.equal(state.hidesOnDeactivate, false);
  }
  // Already right: the behaviour is not written again.
  const win = appkit.createWindow({ collectionBehavior: behavior.canJoinAllApplications | behavior.stationary });
  addon.configureDesktopOverlay(win.handle);
  addon.configureDesktopOverlay(win.handle);
  const state = appkit.windowState(win.handle);
  assert.equal(state.collectionBehaviorWrites, 0);
  assert.equal(state.collectionBehavior, behavior.canJoinAllApplications | behavior.stationary);
});

test('configureInputStatusPanel only acts on a hidden non-activating panel on new systems', () => {
  const panel = (extra = {}) => appkit.createWindow({
    visible: false, styleMask: nonactivatingPanel | 1, selectors: [preventsActivation], ...extra,
  });
  const refusals = [
    { name: 'default system', version: undefined, win: () => panel() },
    { name: 'older system', version: 26, win: () => panel() },
    { name: 'visible', version: 27, win: () => panel({ visible: true }) },
    { name: 'not a non-activating panel', version: 27, win: () => panel({ styleMask: 1 }) },
    { name: 'selector missing', version: 28, win: () => panel({ selectors: [] }) },
  ];
  for (const r of refusals) {
    if (r.version !== undefined) appkit.setOsMajorVersion(r.version);
    const win = r.win();
    assert.equal(addon.configureInputStatusPanel(win.handle), false, r.name);
    const state = appkit.windowState(win.handle);
    assert.deepEqual(state.boolSelectorCalls, {}, r.name);
    assert.equal(state.collectionBehaviorWrites, 0, r.name);
  }
  for (const version of [27, 30]) {
    appkit.setOsMajorVersion(version);
    const win = panel();
    assert.equal(addon.configureInputStatusPanel(win.handle), true, String(version));
    assert.deepEqual(appkit.windowState(win.handle).boolSelectorCalls, { [preventsActivation]: true });
  }
});

test('permissions reports Accessibility trust and listen-event access', () => {
  for (const [accessibility, inputMonitoring] of [[false, false], [true, false], [false, true], [true, true]]) {
    appkit.setProcessTrusted(accessibility);
    appkit.setListenEventAccess(inputMonitoring);
    const result = addon.permissions();
    assert.deepEqual(result, { accessibility, inputMonitoring });
    assert.deepEqual(Object.keys(result), ['accessibility', 'inputMonitoring']);
  }
  // Extra arguments are ignored.
  assert.deepEqual(addon.permissions(1, 2), { accessibility: true, inputMonitoring: true });
});

test('leftMouseDown follows the primary button only', () => {
  for (const [buttons, down] of [[0, false], [1, true], [2, false], [4, false], [3, true], [5, true]]) {
    appkit.setPressedMouseButtons(buttons);
    assert.equal(addon.leftMouseDown(), down, `buttons ${buttons}`);
  }
});
