'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, appkit } = require('./support');
const { rssProbe } = require('./helpers');

const settledRss = rssProbe();

// Under the address sanitizer freed memory sits in quarantine, so resident size says nothing;
// LeakSanitizer checks these processes at exit instead.
const sanitized = process.env.NIVOLA_SANITIZE === '1';

test('repeated calls keep the process memory flat', { skip: sanitized && 'checked by LeakSanitizer' }, () => {
  appkit.reset();
  const win = appkit.createWindow({});
  const panel = appkit.createWindow({ visible: false, styleMask: 0x81, selectors: ['_setPreventsActivation:'] });
  appkit.setOsMajorVersion(27);
  const lone = appkit.createView();
  const bounds = { x: 10, y: 20, width: 300, height: 200 };
  const badBounds = { x: 10, y: 20, width: 0, height: 200 };
  const round = (n) => {
    for (let i = 0; i < n; ++i) {
      addon.permissions();
      addon.leftMouseDown();
      addon.attachWallpaper(win.handle, false, bounds);
      addon.attachWallpaper(win.handle, true);
      addon.windowInfo(win.handle);
      addon.configureDesktopOverlay(win.handle);
      // Reads the system version from the state folder each time: sampled to keep the test quick.
      if (i % 8 === 0) addon.configureInputStatusPanel(panel.handle);
      for (const fn of [() => addon.windowInfo(Buffer.alloc(7)), () => addon.windowInfo(lone),
        () => addon.attachWallpaper(win.handle, false, badBounds), () => addon.windowInfo()]) {
        try { fn(); } catch { /* expected */ }
      }
    }
  };
  round(5000);
  const before = settledRss();
  round(30000);
  const after = settledRss();
  // A leak of even one small native object per call would add tens of megabytes here.
  const grownMiB = (after - before) / (1024 * 1024);
  assert.ok(grownMiB < 1.5, `resident memory grew by ${grownMiB.toFixed(1)} MiB`);
});
