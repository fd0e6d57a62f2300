'use strict';
// The listen-only pet keyboard stream: payloads, modifiers, repeats, the session checks and the
// generation that drops what belongs to an earlier start.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { addon, appkit, addonPath, flush, recorder } = require('./support');

const tap = { keyDown: 10, keyUp: 11, flagsChanged: 12 };
const flag = { shift: 1 << 17, control: 1 << 18, option: 1 << 19, command: 1 << 20 };

test.beforeEach(() => {
  addon.stopPetKeyboard();
  appkit.reset();
  appkit.setListenEventAccess(true);
});
test.after(() => addon.stopPetKeyboard());

function start() {
  const cb = recorder();
  assert.equal(addon.startPetKeyboard(cb), true);
  return cb;
}

const key = (keyCode, extra = {}) => ({ type: tap.keyDown, keyCode, ...extra });

test('the left Shift key gives keydown then keyup, with its flag', async () => {
  appkit.setWallClockMillis(1_700_000_000_250);
  const cb = start();
  appkit.postTapEvent({ type: tap.flagsChanged, keyCode: 56, flags: flag.shift | 0x2 });
  appkit.postTapEvent({ type: tap.flagsChanged, keyCode: 56, flags: 0x100 });
  await flush();
  const common = { repeat: false, altKey: false, ctrlKey: false, metaKey: false, timestamp: 1_700_000_000_250 };
  assert.deepEqual(cb.calls, [
    { ...common, type: 'keydown', code: 'ShiftLeft', shiftKey: true },
    { ...common, type: 'keyup', code: 'ShiftLeft', shiftKey: false },
  ]);
});

test('holding a key gives one plain keydown, repeated keydowns, then one keyup', async () => {
  const cb = start();
  appkit.postTapEvent(key(0));
  appkit.postTapEvent(key(0, { autorepeat: 1 }), 2);
  appkit.postTapEvent({ type: tap.keyUp, keyCode: 0, autorepeat: 1 });
  await flush();
  assert.deepEqual(cb.calls.map((p) => [p.type, p.code, p.repeat]),
    [['keydown', 'KeyA', false], ['keydown', 'KeyA', true], ['keydown', 'KeyA', true], ['keyup', 'KeyA', false]]);
});

// Event, then the [type, code] delivered (null: nothing).
const names = [
  [{ type: tap.flagsChanged, keyCode: 60, flags: 0x4 }, ['keydown', 'ShiftRight']],
  [{ type: tap.flagsChanged, keyCode: 59, flags: 0x1 }, ['keydown', 'ControlLeft']],
  [{ type: tap.flagsChanged, keyCode: 62, flags: 0x2000 }, ['keydown', 'ControlRight']],
  // The other Control key still down: this one went up.
  [{ type: tap.flagsChanged, keyCode: 62, flags: 0x1 }, ['keyup', 'ControlRight']],
  [{ type: tap.flagsChanged, keyCode: 58, flags: 0x20 }, ['keydown', 'AltLeft']],
  [{ type: tap.flagsChanged, keyCode: 61, flags: 0x40 }, ['keydown', 'AltRight']],
  [{ type: tap.flagsChanged, keyCode: 55, flags: 0x8 }, ['keydown', 'MetaLeft']],
  [{ type: tap.flagsChanged, keyCode: 54, flags: 0x10 }, ['keydown', 'MetaRight']],
  [{ type: tap.flagsChanged, keyCode: 54, flags: 0x8 }, ['keyup', 'MetaRight']],
  [{ type: tap.flagsChanged, keyCode: 57, flags: 0x10000 }, null],
  [{ type: tap.flagsChanged, keyCode: 63, flags: 0x800000 }, null],
  [{ type: tap.flagsChanged, keyCode: 0, flags: 0 }, null],
  [key(57), ['keydown', 'CapsLock']],
  [{ type: tap.keyUp, keyCode: 57 }, ['keyup', 'CapsLock']],
  [key(10), null],
  [key(56), null],
  [key(70000), null],
  [key(-1), null],
  [key(49), ['keydown', 'Space']],
  [{ type: tap.keyUp, keyCode: 125 }, ['keyup', 'ArrowDown']],
];

test('key names come from the modifier table and the key code table', async () => {
  const cb = start();
  for (const [event] of names) appkit.postTapEvent(event);
  await flush();
  assert.deepEqual(cb.calls.map((p) => [p.type, p.code]), names.map((row) => row[1]).filter(Boolean));
});

test('modifier flags become the four modifier keys of the text', async () => {
  const cb = start();
  appkit.postTapEvent(key(0, { flags: flag.option | flag.command }));
  appkit.postTapEvent(key(0, { flags: flag.control }));
  await flush();
  assert.deepEqual(cb.calls.map((p) => [p.altKey, p.ctrlKey, p.metaKey, p.shiftKey]),
    [[true, false, true, false], [false, true, false, false]]);
});

test('while secure input is on nothing is delivered, also what was queued just before', async () => {
  const cb = start();
  appkit.postTapEvent(key(0));
  appkit.setSecureInput(true);
  appkit.postTapEvent(key(1));
  await flush();
  assert.deepEqual(cb.calls, []);
  appkit.setSecureInput(false);
  appkit.postTapEvent(key(2));
  await flush();
  assert.deepEqual(cb.calls.map((p) => p.code), ['KeyD']);
});

test('a key pressed before a stop is never delivered, even to a stream started right after', async () => {
  const first = start();
  appkit.postTapEvent(key(0));
  assert.equal(addon.stopPetKeyboard(), true);
  const second = start();
  appkit.postTapEvent(key(1));
  await flush();
  assert.deepEqual(first.calls, []);
  assert.deepEqual(second.calls.map((p) => p.code), ['KeyS']);
  // A start over a running stream moves the generation on as well.
  appkit.postTapEvent(key(2));
  const third = start();
  await flush();
  assert.equal(second.calls.length, 1);
  assert.deepEqual(third.calls, []);
  assert.equal(appkit.liveEventTaps(), 1);
});

test('64 keys wait at most; the next one is dropped', async () => {
  const cb = start();
  appkit.postTapEvent(key(0), 65);
  await flush();
  assert.equal(cb.calls.length, 64);
});

test('a tap disabled by user input stays off; after a timeout it comes back while still allowed', async () => {
  const cb = start();
  appkit.disableEventTaps('user-input');
  assert.equal(addon.isPetKeyboardRunning(), false);
  appkit.postTapEvent(key(0));
  await flush();
  assert.deepEqual(cb.calls, []);

  const second = start();
  appkit.disableEventTaps('timeout');
  assert.equal(addon.isPetKeyboardRunning(), true);
  appkit.postTapEvent(key(1));
  await flush();
  assert.equal(second.calls.length, 1);

  appkit.setListenEventAccess(false);
  appkit.disableEventTaps('timeout');
  assert.equal(addon.isPetKeyboardRunning(), false, 'no permission: stays off');
  appkit.setListenEventAccess(true);
  appkit.setSecureInput(true);
  appkit.disableEventTaps('timeout');
  assert.equal(addon.isPetKeyboardRunning(), false, 'secure input: stays off');
});

// Each row: what breaks the session; start is refused, the counter reads null.
const sessions = [
  ['secure input is on', () => appkit.setSecureInput(true)],
  ['there is no session', () => appkit.setSessionDictionary(null)],
  ['the session is not on the console', () => appkit.setSessionDictionary(JSON.stringify({
    kCGSSessionOnConsoleKey: false, kCGSessionLoginDoneKey: true, kCGSSessionUserIDKey: process.getuid() }))],
  ['the login is not done', () => appkit.setSessionDictionary(JSON.stringify({
    kCGSSessionOnConsoleKey: true, kCGSSessionUserIDKey: process.getuid() }))],
  ['the session belongs to another user', () => appkit.setSessionDictionary(JSON.stringify({
    kCGSSessionOnConsoleKey: true, kCGSessionLoginDoneKey: true, kCGSSessionUserIDKey: process.getuid() + 1 }))],
  ['the screen is locked', () => appkit.setSessionDictionary(JSON.stringify({
    kCGSSessionOnConsoleKey: true, kCGSessionLoginDoneKey: true, kCGSSessionUserIDKey: process.getuid(),
    CGSSessionScreenIsLocked: true }))],
];
for (const [name, arrange] of sessions) {
  test(`no pet keyboard when ${name}`, () => {
    arrange();
    assert.equal(addon.isPetKeyboardSessionAvailable(), false);
    assert.equal(addon.readPetTypingCounter(), null);
    assert.equal(addon.startPetKeyboard(() => {}), false);
    assert.equal(addon.isPetKeyboardRunning(), false);
    assert.equal(appkit.liveEventTaps(), 0);
  });
}

test('an unlocked console session of this user is interactive', () => {
  appkit.setSessionDictionary(JSON.stringify({
    kCGSSessionOnConsoleKey: true, kCGSessionLoginDoneKey: true, kCGSSessionUserIDKey: process.getuid(),
    CGSSessionScreenIsLocked: false }));
  assert.equal(addon.isPetKeyboardSessionAvailable(), true);
  assert.equal(addon.startPetKeyboard(() => {}), true);
});

test('permission to listen: input monitoring or Accessibility', () => {
  for (const [listen, trusted, expected] of [[false, false, false], [true, false, true], [false, true, true]]) {
    appkit.setListenEventAccess(listen);
    appkit.setProcessTrusted(trusted);
    assert.equal(addon.hasPetKeyboardAccess(), expected);
    assert.equal(addon.startPetKeyboard(() => {}), expected);
    assert.equal(addon.isPetKeyboardRunning(), expected);
  }
});

test('a tap that is not created or not enabled leaves nothing running', () => {
  for (const [create, enable] of [[true, false], [false, true]]) {
    appkit.failNextEventTap(create, enable);
    assert.equal(addon.startPetKeyboard(() => {}), false);
    assert.equal(appkit.liveEventTaps(), 0);
    assert.equal(addon.isPetKeyboardRunning(), false);
  }
});

test('a bad callback throws before the running stream is touched', () => {
  start();
  for (const args of [[], ['f'], [() => {}, () => {}]]) {
    assert.throws(() => addon.startPetKeyboard(...args), { name: 'TypeError', message: 'Expected pet keyboard callback' });
  }
  assert.equal(addon.isPetKeyboardRunning(), true);
  assert.equal(addon.stopPetKeyboard(), true);
  assert.equal(addon.isPetKeyboardRunning(), false);
  assert.equal(appkit.liveEventTaps(), 0);
});

test('the typing counter counts key downs system-wide as an unsigned 32-bit number', () => {
  appkit.setHidKeyDownCounter(41);
  appkit.postTapEvent(key(0));
  appkit.postTapEvent({ type: tap.keyUp, keyCode: 0 });
  assert.equal(addon.readPetTypingCounter(), 42);
  appkit.setHidKeyDownCounter(0xffffffff);
  assert.equal(addon.readPetTypingCounter(), 4294967295);
});

test('requesting access asks the system on the main thread only', async () => {
  appkit.setListenEventAccess(false);
  appkit.setListenEventAccessRequestAnswer(true);
  const before = appkit.listenEventAccessRequests();
  const fromWorker = await new Promise((resolve, reject) => {
    const source = `
      const { parentPort, workerData } = require('node:worker_threads');
      const addon = require(workerData.addonPath);
      parentPort.postMessage({
        request: addon.requestPetKeyboardAccess(), start: addon.startPetKeyboard(() => {}),
        stop: addon.stopPetKeyboard(), running: addon.isPetKeyboardRunning(),
        session: addon.isPetKeyboardSessionAvailable(), counter: addon.readPetTypingCounter(),
      });
    `;
    const worker = new Worker(source, { eval: true, workerData: { addonPath } });
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  assert.deepEqual(fromWorker, { request: false, start: false, stop: false, running: false, session: false, counter: null });
  assert.equal(appkit.listenEventAccessRequests(), before);
  assert.equal(addon.requestPetKeyboardAccess(), true);
  assert.equal(appkit.listenEventAccessRequests(), before + 1);
  assert.equal(addon.hasPetKeyboardAccess(), true);
  appkit.setListenEventAccessRequestAnswer(false);
  appkit.setListenEventAccess(false);
  assert.equal(addon.requestPetKeyboardAccess(), false);
});
