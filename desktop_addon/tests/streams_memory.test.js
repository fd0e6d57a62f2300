'use strict';
// Calls and events by the hundred thousand: no sanitizer report, no growth. The sanitizer build
// runs the full count; a plain run keeps to a tenth, enough to see a leak of one object per call.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, appkit, fakeApp, makePng, eventType } = require('./support');
const { rssProbe, turn } = require('./helpers');

const settledRss = rssProbe();
const sanitized = process.env.NIVOLA_SANITIZE === '1';
const total = sanitized ? 100_000 : 10_000;

const finder = fakeApp('com.apple.finder');

function arrange() {
  appkit.reset();
  appkit.setProcessTrusted(true);
  appkit.setListenEventAccess(true);
  appkit.setFrontmostApplication(finder.pid);
  appkit.setMouseLocation(500, 500);
  appkit.setWindowList([
    { number: 7, layer: -2147483623, ownerPid: finder.pid, bounds: { x: 0, y: 0, width: 1440, height: 900 } },
    { number: 3, layer: 0, ownerPid: process.pid, bounds: { x: 0, y: 0, width: 100, height: 100 } },
  ]);
  const win = appkit.createWindow({ frame: { x: 400, y: 400, width: 400, height: 300 } });
  appkit.setKeyWindow(win.handle);
  for (const pid of appkit.runningApplicationPids('com.apple.finder')) {
    appkit.setAccessibilityTree(pid, JSON.stringify({ AXWindows: [{
      AXRole: 'AXScrollArea', AXPosition: [0, 0], AXSize: [1440, 900],
      AXChildren: Array.from({ length: 20 }, (_, i) => ({ AXRole: 'AXImage', AXPosition: [i * 70, 0], AXSize: [64, 64] })),
    }] }));
  }
  return win;
}

test('streams, cursors and icon reads in a loop keep the process flat', { timeout: 600_000 }, async () => {
  const win = arrange();
  const png = makePng(16, 16);
  const broken = Buffer.concat([png.subarray(0, 33), Buffer.alloc(32, 1)]);
  let delivered = 0;
  const count = () => { delivered += 1; };

  // One round: about 1,000 calls and events, with full queues, drops and stops over queued items.
  const round = async (index) => {
    addon.startDesktopInput(count, true);
    addon.startPetKeyboard(count);
    addon.startCursorClicks(count);
    appkit.postEvent({ type: eventType.leftMouseDown, windowNumber: 7, clickCount: 1, x: 300, y: 300 }, false, 70);
    appkit.postEvent({ type: eventType.scrollWheel, x: 50, y: 50, deltaY: 2 }, false, 20);
    appkit.postEvent({ type: eventType.keyDown, keyCode: 0 }, false, 20);
    appkit.postTapEvent({ type: 10, keyCode: 1 }, 70);
    appkit.postTapEvent({ type: 12, keyCode: 56, flags: 0x20002 }, 10);
    await turn();
    appkit.postEvent({ type: eventType.leftMouseUp, x: 300, y: 300 }, false, 64);
    appkit.postTapEvent({ type: 11, keyCode: 1 }, 64);
    appkit.postEvent({ type: eventType.leftMouseDown }, true, 6);
    await turn();
    // Stopped with texts still queued: they are freed undelivered.
    appkit.postEvent({ type: eventType.leftMouseUp, x: 300, y: 300 }, false, 64);
    appkit.postTapEvent({ type: 10, keyCode: 2 }, 64);
    addon.stopDesktopInput();
    addon.stopPetKeyboard();
    addon.stopCursorClicks();
    for (let i = 0; i < 100; ++i) {
      addon.inputDiagnostics();
      addon.appCursorDiagnostics();
      addon.readPetTypingCounter();
      addon.isPetKeyboardRunning();
      addon.setAppCursor(win.handle, png, 16, 16, 1, 1, `key-${i % 4}`);
      appkit.postEvent({ type: eventType.mouseMoved, windowNumber: win.number }, true);
      appkit.drainMainQueue();
      try { addon.setAppCursor(win.handle, png, 16, 16, 1, 1, 'k'.repeat(159)); } catch { /* refused */ }
    }
    try { addon.setAppCursor(win.handle, broken, 16, 16, 1, 1, `broken-${index}`); } catch { /* undecodable */ }
    addon.setAppCursor(win.handle, png, 16, 16, 1, 1, `fresh-${index}`);
    if (index % 10 === 0) addon.restoreAppCursor(); else addon.suspendAppCursor();
    if (index % 5 === 0) await addon.readDesktopIconLayout();
  };

  const rounds = Math.ceil(total / 1000);
  for (let i = 0; i < 5; ++i) await round(i);
  const before = settledRss();
  for (let i = 0; i < rounds; ++i) await round(i);
  const after = settledRss();
  assert.ok(delivered > rounds * 100, `${delivered} deliveries`);
  if (!sanitized) {
    // Freed memory sits in quarantine under the address sanitizer, which checks leaks at exit.
    const grownMiB = (after - before) / (1024 * 1024);
    assert.ok(grownMiB < 1, `resident memory grew by ${grownMiB.toFixed(1)} MiB`);
  }
});
