'use strict';
// The desktop-only input stream: what reaches the callback, what is rejected and counted, and
// the queue limits.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, appkit, fakeApp, flush, until, recorder, eventType, modifier } = require('./support');

const finder = fakeApp('com.apple.finder');
const dock = fakeApp('com.apple.dock');
const editor = fakeApp('com.example.editor');
const controlCenter = fakeApp('com.apple.controlcenter');

const desktopLayer = -2147483623;
// Finder's desktop window, behind everything.
const desktopWindow = { number: 7, layer: desktopLayer, ownerPid: finder.pid, bounds: { x: 0, y: 0, width: 1440, height: 900 } };

const zeroCounters = {
  seen: 0, downs: 0, accepted: 0, acceptedDowns: 0, queued: 0, outside: 0, covered: 0, unavailable: 0,
  targetKnown: 0, targetDesktop: 0, targetBlocked: 0,
};
const idle = { fullScreenBlocker: false, blocker: 'none', layer: 0 };

test.beforeEach(() => {
  addon.stopDesktopInput();
  appkit.reset();
  appkit.setWindowList([desktopWindow]);
});
test.after(() => addon.stopDesktopInput());

test('a left click on a desktop icon arrives as one pointerdown text, and the counters show its way', async () => {
  appkit.setWallClockMillis(1_700_000_000_123);
  appkit.setPressedMouseButtons(1);
  const cb = recorder();
  assert.equal(addon.startDesktopInput(cb), true);
  appkit.postEvent({
    type: eventType.leftMouseDown, windowNumber: 7, clickCount: 1, buttonNumber: 0, x: 100.5, y: 200,
    modifierFlags: modifier.shift | modifier.command,
  });
  await flush();
  assert.deepEqual(cb.calls, [{
    kind: 'pointer', type: 'pointerdown', x: 100.5, y: 200, button: 0, buttons: 1, clicks: 1, deltaX: 0, deltaY: 0,
    altKey: false, ctrlKey: false, metaKey: true, shiftKey: true, timestamp: 1_700_000_000_123,
  }]);
  const diagnostics = addon.inputDiagnostics();
  assert.deepEqual(Object.keys(diagnostics), [...Object.keys(zeroCounters), 'fullScreenBlocker', 'blocker', 'layer',
    'monitorRegistered']);
  assert.deepEqual(diagnostics, {
    ...zeroCounters, seen: 1, downs: 1, accepted: 1, acceptedDowns: 1, queued: 1, targetKnown: 1, targetDesktop: 1,
    ...idle, monitorRegistered: true,
  });
});

test('the callback gets one string argument with this undefined, and the stream keeps no process alive', async () => {
  let seen = null;
  addon.startDesktopInput(function (...argv) { seen = { self: this, argv }; });
  appkit.postEvent({ type: eventType.leftMouseUp, x: 10, y: 30 });
  await flush();
  assert.equal(seen.self, undefined);
  assert.equal(seen.argv.length, 1);
  assert.equal(typeof seen.argv[0], 'string');
  assert.equal(JSON.parse(seen.argv[0]).type, 'pointerup');
});

test('without a Quartz location the pointer comes from the mouse location, flipped to a top-left origin', async () => {
  appkit.setMouseLocation(300, 850);
  const cb = recorder();
  addon.startDesktopInput(cb);
  appkit.postEvent({ type: eventType.rightMouseUp, buttonNumber: 1, clickCount: 2 });
  await flush();
  assert.equal(cb.calls.length, 1);
  assert.deepEqual([cb.calls[0].x, cb.calls[0].y, cb.calls[0].type, cb.calls[0].button, cb.calls[0].clicks],
    [300, 50, 'pointerup', 2, 2]);
});

// Each row: the machine, the event, and what the counters must show. Nothing is delivered.
const rejections = [
  { name: 'the menu bar is outside every visible frame', event: { type: eventType.leftMouseDown, x: 100, y: 10 },
    counters: { outside: 1 } },
  { name: 'the Dock area is outside the visible frame',
    screens: [{ x: 0, y: 0, width: 1440, height: 900, visibleFrame: { x: 0, y: 70, width: 1440, height: 805 } }],
    event: { type: eventType.leftMouseDown, x: 700, y: 880 }, counters: { outside: 1 } },
  { name: 'a point off every screen', event: { type: eventType.leftMouseUp, x: 2000, y: 300 }, counters: { outside: 1 } },
  { name: 'a window of another application covers the point',
    windows: () => [{ number: 3, layer: 0, ownerPid: editor.pid, bounds: { x: 0, y: 0, width: 800, height: 600 } }, desktopWindow],
    event: { type: eventType.leftMouseDown, x: 100, y: 100 },
    counters: { covered: 1 }, blocker: { blocker: 'other', layer: 0, fullScreenBlocker: false } },
  { name: 'a full-screen Dock window at layer 20',
    windows: () => [{ number: 4, layer: 20, ownerPid: dock.pid, bounds: { x: 0, y: 0, width: 1440, height: 900 } }],
    event: { type: eventType.scrollWheel, x: 100, y: 100, deltaY: 3 },
    counters: { covered: 1 }, blocker: { blocker: 'dock', layer: 20, fullScreenBlocker: true } },
  { name: 'a window of this process', windows: () => [{ number: 5, layer: 3, ownerPid: process.pid, bounds: { x: 50, y: 50, width: 10, height: 10 } }],
    event: { type: eventType.leftMouseDown, x: 55, y: 55 },
    counters: { covered: 1 }, blocker: { blocker: 'self', layer: 3, fullScreenBlocker: false } },
  { name: 'a Control Center window', windows: () => [{ number: 6, layer: 25, ownerPid: controlCenter.pid, bounds: { x: 0, y: 0, width: 300, height: 300 } }],
    event: { type: eventType.leftMouseUp, x: 10, y: 30 },
    counters: { covered: 1 }, blocker: { blocker: 'control-center', layer: 25, fullScreenBlocker: false } },
  { name: 'a Finder browser window', windows: () => [{ number: 8, layer: 0, ownerPid: finder.pid, bounds: { x: 0, y: 0, width: 300, height: 300 } }],
    event: { type: eventType.leftMouseUp, x: 10, y: 30 },
    counters: { covered: 1 }, blocker: { blocker: 'finder', layer: 0, fullScreenBlocker: false } },
  { name: 'the window list is unavailable', windows: () => null, event: { type: eventType.leftMouseDown, x: 100, y: 100 },
    counters: { unavailable: 1 } },
  { name: 'the event\'s own window is a normal window', windows: () => [{ number: 9, layer: 0, ownerPid: editor.pid, bounds: { x: 900, y: 0, width: 10, height: 10 } }],
    event: { type: eventType.leftMouseDown, windowNumber: 9, x: 100, y: 100 }, counters: { targetKnown: 1, targetBlocked: 1 } },
  { name: 'the event\'s own window is below the desktop level but not Finder\'s',
    windows: () => [{ number: 9, layer: -5, ownerPid: editor.pid, bounds: { x: 0, y: 0, width: 1440, height: 900 } }],
    event: { type: eventType.leftMouseDown, windowNumber: 9, x: 100, y: 100 }, counters: { targetKnown: 1, targetBlocked: 1 } },
];

for (const row of rejections) {
  test(`rejected: ${row.name}`, async () => {
    if (row.screens) appkit.setScreens(row.screens);
    if (row.windows) appkit.setWindowList(row.windows());
    const cb = recorder();
    addon.startDesktopInput(cb);
    appkit.postEvent(row.event);
    await flush();
    assert.deepEqual(cb.calls, []);
    const down = row.event.type === eventType.leftMouseDown ? 1 : 0;
    assert.deepEqual(addon.inputDiagnostics(), {
      ...zeroCounters, seen: 1, downs: down, ...row.counters, ...idle, ...(row.blocker ?? {}), monitorRegistered: true,
    });
  });
}

test('transparent windows, windows below the desktop and an unknown own window number do not block', async () => {
  appkit.setWindowList([
    { number: 11, layer: 0, alpha: 0, ownerPid: editor.pid, bounds: { x: 0, y: 0, width: 1440, height: 900 } },
    { number: 12, layer: -1, ownerPid: editor.pid, bounds: { x: 0, y: 0, width: 1440, height: 900 } },
  ]);
  const cb = recorder();
  addon.startDesktopInput(cb);
  appkit.postEvent({ type: eventType.leftMouseDown, windowNumber: 99, x: 100, y: 100 });
  await flush();
  assert.equal(cb.calls.length, 1);
  assert.deepEqual(addon.inputDiagnostics(), {
    ...zeroCounters, seen: 1, downs: 1, accepted: 1, acceptedDowns: 1, queued: 1, ...idle, monitorRegistered: true,
  });
});

test('a running stream judges each event by the screens and window list of its moment', async () => {
  const cb = recorder();
  addon.startDesktopInput(cb);
  const click = { type: eventType.leftMouseUp, windowNumber: 7, x: 100, y: 100 };
  appkit.postEvent(click);
  // Finder's desktop window gone, another window over the point.
  appkit.setWindowList([{ number: 3, layer: 0, ownerPid: editor.pid, bounds: { x: 0, y: 0, width: 800, height: 600 } }]);
  appkit.postEvent(click);
  appkit.setWindowList(null);
  appkit.postEvent(click);
  appkit.setWindowList([desktopWindow]);
  appkit.postEvent(click);
  // A taller Dock: the point (800 up from the bottom in AppKit's terms) leaves the visible frame.
  appkit.setScreens([{ x: 0, y: 0, width: 1440, height: 900, visibleFrame: { x: 0, y: 0, width: 1440, height: 700 } }]);
  appkit.postEvent(click);
  await flush();
  assert.equal(cb.calls.length, 2);
  assert.deepEqual(addon.inputDiagnostics(), {
    ...zeroCounters, seen: 5, accepted: 2, queued: 2, targetKnown: 2, targetDesktop: 2, covered: 1, unavailable: 1,
    outside: 1, ...idle, blocker: 'other', monitorRegistered: true,
  });
});

test('a window\'s owner is known for as long as its process runs: once Finder ends its desktop blocks', async () => {
  const ending = fakeApp('com.apple.finder');
  const other = fakeApp('com.example.editor');
  appkit.setWindowList([
    { number: 21, layer: 0, ownerPid: other.pid, bounds: { x: 900, y: 0, width: 10, height: 10 } },
    { number: 22, layer: desktopLayer, ownerPid: ending.pid, bounds: { x: 0, y: 0, width: 1440, height: 900 } },
  ]);
  const cb = recorder();
  addon.startDesktopInput(cb);
  const click = { type: eventType.leftMouseDown, windowNumber: 22, x: 100, y: 100 };
  for (let i = 0; i < 3; ++i) appkit.postEvent(click);
  await flush();
  assert.equal(cb.calls.length, 3);
  ending.stop();
  // Each click after the end is judged on its own; the process may take a moment to go.
  await until(() => {
    appkit.postEvent(click);
    return addon.inputDiagnostics().targetBlocked > 0;
  });
  const diagnostics = addon.inputDiagnostics();
  assert.equal(diagnostics.targetBlocked, 1);
  assert.equal(diagnostics.targetDesktop, diagnostics.targetKnown - 1);
  other.stop();
});

// type, button number, click count, deltas -> type, button, clicks, deltaX, deltaY in the text.
const mappings = [
  [eventType.leftMouseDown, 0, 1, 0, 0, 'pointerdown', 0, 1, 0, 0],
  [eventType.rightMouseDown, 1, 1, 0, 0, 'pointerdown', 2, 1, 0, 0],
  [eventType.otherMouseDown, 2, 1, 0, 0, 'pointerdown', 1, 1, 0, 0],
  [eventType.otherMouseDown, 3, 1, 0, 0, 'pointerdown', 0, 1, 0, 0],
  [eventType.leftMouseUp, 0, 2, 0, 0, 'pointerup', 0, 2, 0, 0],
  [eventType.rightMouseUp, 1, 1, 0, 0, 'pointerup', 2, 1, 0, 0],
  [eventType.otherMouseUp, 2, 3, 0, 0, 'pointerup', 1, 3, 0, 0],
  [eventType.scrollWheel, 0, 0, 0, 3, 'wheel', 0, 0, 0, -3],
  [eventType.scrollWheel, 0, 0, -1.5, -2, 'wheel', 0, 0, 1.5, 2],
  [eventType.leftMouseDragged, 0, 1, 4, 4, 'pointermove', 0, 0, 0, 0],
  [eventType.rightMouseDragged, 1, 1, 0, 0, 'pointermove', 2, 0, 0, 0],
  [eventType.mouseMoved, 0, 5, 0, 0, 'pointermove', 0, 0, 0, 0],
];

test('event types, buttons, clicks and wheel deltas map to the text', async () => {
  const cb = recorder();
  addon.startDesktopInput(cb);
  for (const [type, buttonNumber, clickCount, deltaX, deltaY] of mappings) {
    appkit.postEvent({ type, buttonNumber, clickCount, deltaX, deltaY, x: 10, y: 40 });
  }
  await flush();
  assert.deepEqual(cb.calls.map((p) => [p.type, p.button, p.clicks, p.deltaX, p.deltaY]),
    mappings.map((row) => row.slice(5)));
  // A zero delta is 0, never -0.
  for (const p of cb.calls) {
    if (p.deltaX === 0) assert.ok(Object.is(p.deltaX, 0), JSON.stringify(p));
    if (p.deltaY === 0) assert.ok(Object.is(p.deltaY, 0), JSON.stringify(p));
  }
  assert.equal(addon.inputDiagnostics().downs, 4);
});

test('other-mouse drags are not monitored, and pressed buttons beyond the third are not reported', async () => {
  appkit.setPressedMouseButtons(0b11101);
  const cb = recorder();
  addon.startDesktopInput(cb);
  appkit.postEvent({ type: eventType.otherMouseDragged, x: 10, y: 40 });
  appkit.postEvent({ type: eventType.leftMouseUp, x: 10, y: 40 });
  await flush();
  assert.deepEqual(cb.calls.map((p) => [p.type, p.buttons]), [['pointerup', 0b101]]);
  assert.equal(addon.inputDiagnostics().seen, 1);
});

test('mouse moves are thinned to one per 1/30 s on the monotonic clock; drags are not', async () => {
  appkit.setUptime(1000);
  appkit.setWallClockMillis(1_700_000_000_000);
  const cb = recorder();
  addon.startDesktopInput(cb);
  const move = { type: eventType.mouseMoved, x: 10, y: 40 };
  appkit.postEvent(move); // t
  appkit.advanceClock(0.010);
  appkit.postEvent(move); // t + 10 ms: thinned
  appkit.advanceClock(0.040);
  appkit.postEvent(move); // t + 50 ms: 50 ms after the last one let through
  // The wall clock steps back an hour: moves keep flowing.
  appkit.setWallClockMillis(1_700_000_000_000 - 3_600_000);
  appkit.advanceClock(0.034);
  appkit.postEvent(move);
  appkit.postEvent({ type: eventType.leftMouseDragged, x: 10, y: 40 });
  appkit.postEvent({ type: eventType.leftMouseDragged, x: 10, y: 40 });
  await flush();
  assert.equal(cb.calls.length, 5);
  const d = addon.inputDiagnostics();
  assert.deepEqual([d.seen, d.accepted, d.queued], [6, 5, 5]);
});

test('65 events in one turn give 64 callbacks, and the dropped one is not counted as queued', async () => {
  const cb = recorder();
  addon.startDesktopInput(cb);
  appkit.postEvent({ type: eventType.leftMouseUp, x: 10, y: 40 }, false, 65);
  const d = addon.inputDiagnostics();
  assert.deepEqual([d.seen, d.accepted, d.queued], [65, 65, 64]);
  await flush();
  assert.equal(cb.calls.length, 64);
  // The queue has room again.
  appkit.postEvent({ type: eventType.leftMouseUp, x: 10, y: 40 });
  await flush();
  assert.equal(cb.calls.length, 65);
  assert.equal(addon.inputDiagnostics().queued, 65);
});

test('stopping drops the texts still queued, and a restart zeroes the counters', async () => {
  const cb = recorder();
  addon.startDesktopInput(cb);
  appkit.postEvent({ type: eventType.leftMouseUp, x: 10, y: 40 }, false, 3);
  assert.equal(addon.stopDesktopInput(), true);
  assert.equal(appkit.installedMonitors(), 0);
  appkit.postEvent({ type: eventType.leftMouseUp, x: 10, y: 40 });
  await flush();
  assert.deepEqual(cb.calls, []);
  assert.equal(addon.inputDiagnostics().queued, 3, 'counters live until the next start');
  assert.equal(addon.inputDiagnostics().monitorRegistered, false);
  const second = recorder();
  addon.startDesktopInput(second);
  assert.deepEqual(addon.inputDiagnostics(), { ...zeroCounters, ...idle, monitorRegistered: true });
  assert.equal(appkit.installedMonitors(), 1);
});

test('a callback that stops and restarts the stream gets nothing more of the old queue', async () => {
  const up = { type: eventType.leftMouseUp, x: 10, y: 40 };
  const calls = [];
  const second = recorder();
  addon.startDesktopInput((text) => {
    calls.push(text);
    if (calls.length !== 2) return;
    // Inside the delivery of the second text: the 62 still queued are dropped.
    addon.stopDesktopInput();
    addon.startDesktopInput(second);
    appkit.postEvent(up, false, 5);
  });
  appkit.postEvent(up, false, 64);
  await flush();
  await flush();
  assert.equal(calls.length, 2);
  assert.equal(second.calls.length, 5);
  assert.equal(addon.inputDiagnostics().queued, 5);
});


test('a callback that throws still gets every text queued after it, one call each, in order', async () => {
  // Node reports the exception by its own policy (a warning, or an uncaught exception when forced).
  const uncaught = [];
  const keep = (error) => uncaught.push(error);
  process.on('uncaughtException', keep);
  try {
    const seen = [];
    addon.startDesktopInput((text) => {
      seen.push(JSON.parse(text).x);
      if (seen.length === 1) throw new Error('first text refused');
    });
    for (const x of [10, 20, 30]) appkit.postEvent({ type: eventType.leftMouseUp, x, y: 40 });
    await until(() => seen.length >= 3);
    await flush();
    assert.deepEqual(seen, [10, 20, 30]);
    assert.equal(addon.inputDiagnostics().queued, 3);
    assert.ok(uncaught.every((error) => error.message === 'first text refused'));
  } finally {
    process.off('uncaughtException', keep);
  }
});
test('a new start replaces the running stream', async () => {
  const first = recorder();
  const second = recorder();
  addon.startDesktopInput(first);
  appkit.postEvent({ type: eventType.leftMouseUp, x: 10, y: 40 });
  addon.startDesktopInput(second);
  appkit.postEvent({ type: eventType.leftMouseUp, x: 10, y: 40 });
  await flush();
  assert.equal(first.calls.length, 0, 'queued before the restart: dropped');
  assert.equal(second.calls.length, 1);
  assert.equal(appkit.installedMonitors(), 1);
});

test('a start without a callback throws after stopping the stream and zeroing the counters', async () => {
  for (const args of [[], [42], ['text', true], [null]]) {
    const cb = recorder();
    addon.startDesktopInput(cb);
    appkit.postEvent({ type: eventType.leftMouseUp, x: 10, y: 40 });
    assert.throws(() => addon.startDesktopInput(...args), { name: 'TypeError', message: 'Expected input callback' });
    assert.deepEqual(addon.inputDiagnostics(), { ...zeroCounters, ...idle, monitorRegistered: false });
    assert.equal(appkit.installedMonitors(), 0);
    await flush();
    assert.deepEqual(cb.calls, [], `${JSON.stringify(args)}: the stopped stream delivered`);
  }
});

test('a monitor that cannot be installed leaves the stream stopped', () => {
  appkit.failMonitorInstalls(true, false);
  assert.equal(addon.startDesktopInput(() => {}), false);
  assert.equal(addon.inputDiagnostics().monitorRegistered, false);
  appkit.failMonitorInstalls(false, false);
  assert.equal(addon.startDesktopInput(() => {}), true);
});

test('key events are not monitored unless Accessibility is trusted at the start', async () => {
  const cb = recorder();
  appkit.setMouseLocation(500, 500);
  addon.startDesktopInput(cb, true);
  appkit.setProcessTrusted(true);
  appkit.postEvent({ type: eventType.keyDown, keyCode: 0 });
  await flush();
  assert.deepEqual(cb.calls, []);
  assert.equal(addon.inputDiagnostics().seen, 0, 'key events are never counted as seen');
});

// Key events with Accessibility trusted at the start, Finder in front and the pointer over the desktop.
async function keyStream(arrange = () => {}) {
  appkit.setProcessTrusted(true);
  appkit.setFrontmostApplication(finder.pid);
  appkit.setMouseLocation(500, 500);
  const cb = recorder();
  addon.startDesktopInput(cb, true);
  arrange();
  return cb;
}

test('keys typed with Finder in front over the desktop arrive as keyboard texts', async () => {
  appkit.setWallClockMillis(1_700_000_000_500);
  const cb = await keyStream();
  appkit.postEvent({ type: eventType.keyDown, keyCode: 0, modifierFlags: modifier.option | modifier.control });
  appkit.postEvent({ type: eventType.keyDown, keyCode: 0, isARepeat: true });
  appkit.postEvent({ type: eventType.keyUp, keyCode: 126 });
  await flush();
  const common = { kind: 'keyboard', metaKey: false, shiftKey: false, timestamp: 1_700_000_000_500 };
  assert.deepEqual(cb.calls, [
    { ...common, type: 'keydown', code: 'KeyA', repeat: false, altKey: true, ctrlKey: true },
    { ...common, type: 'keydown', code: 'KeyA', repeat: true, altKey: false, ctrlKey: false },
    { ...common, type: 'keyup', code: 'ArrowUp', repeat: false, altKey: false, ctrlKey: false },
  ]);
  const d = addon.inputDiagnostics();
  assert.deepEqual([d.seen, d.accepted, d.queued], [0, 0, 0], 'key events count only in the desktop tests');
});

// Each row: what changes after the start; no key event arrives.
const keyRejections = [
  ['another application is in front', () => appkit.setFrontmostApplication(editor.pid)],
  ['no application is in front', () => appkit.setFrontmostApplication(null)],
  ['Accessibility is withdrawn', () => appkit.setProcessTrusted(false)],
  ['the pointer is over a window', () => appkit.setWindowList([
    { number: 3, layer: 0, ownerPid: editor.pid, bounds: { x: 0, y: 0, width: 1440, height: 900 } }])],
  ['the pointer is on the menu bar', () => appkit.setMouseLocation(500, 890)],
];
for (const [name, arrange] of keyRejections) {
  test(`key events are ignored when ${name}`, async () => {
    const cb = await keyStream(arrange);
    appkit.postEvent({ type: eventType.keyDown, keyCode: 0 });
    await flush();
    assert.deepEqual(cb.calls, []);
  });
}

test('keys without a name are ignored', async () => {
  const cb = await keyStream();
  for (const keyCode of [10, 52, 54, 55, 56, 57, 63, 127, 300]) appkit.postEvent({ type: eventType.keyDown, keyCode });
  appkit.postEvent({ type: eventType.keyDown, keyCode: 122 });
  await flush();
  assert.deepEqual(cb.calls.map((p) => p.code), ['F1']);
});

test('the key code table names every key the desktop application knows', async () => {
  const expected = {
    0: 'KeyA', 1: 'KeyS', 9: 'KeyV', 11: 'KeyB', 17: 'KeyT', 18: 'Digit1', 22: 'Digit6', 23: 'Digit5', 24: 'Equal',
    27: 'Minus', 29: 'Digit0', 30: 'BracketRight', 33: 'BracketLeft', 36: 'Enter', 39: 'Quote', 41: 'Semicolon',
    42: 'Backslash', 43: 'Comma', 44: 'Slash', 47: 'Period', 48: 'Tab', 49: 'Space', 50: 'Backquote', 51: 'Backspace',
    53: 'Escape', 64: 'F17', 65: 'NumpadDecimal', 67: 'NumpadMultiply', 69: 'NumpadAdd', 71: 'NumLock',
    75: 'NumpadDivide', 76: 'NumpadEnter', 78: 'NumpadSubtract', 79: 'F18', 80: 'F19', 81: 'NumpadEqual', 82: 'Numpad0',
    89: 'Numpad7', 90: 'F20', 91: 'Numpad8', 92: 'Numpad9', 96: 'F5', 99: 'F3', 103: 'F11', 105: 'F13', 106: 'F16',
    107: 'F14', 109: 'F10', 111: 'F12', 113: 'F15', 114: 'Insert', 115: 'Home', 116: 'PageUp', 117: 'Delete',
    118: 'F4', 119: 'End', 120: 'F2', 121: 'PageDown', 122: 'F1', 123: 'ArrowLeft', 124: 'ArrowRight',
    125: 'ArrowDown', 126: 'ArrowUp',
  };
  const cb = await keyStream();
  const codes = Object.keys(expected).map(Number);
  for (let i = 0; i < codes.length; i += 60) {
    for (const keyCode of codes.slice(i, i + 60)) appkit.postEvent({ type: eventType.keyUp, keyCode });
    await flush(5);
  }
  assert.deepEqual(cb.calls.map((p) => p.code), Object.values(expected));
});
