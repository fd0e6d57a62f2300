'use strict';
// Paths of the built modules, from the test environment CTest sets up.
const fs = require('node:fs');
const path = require('node:path');
const { freshHome } = require('./helpers');

// Each test process gets an empty HOME of its own.
const home = freshHome('nivola-addon-home-');

const build = process.env.NIVOLA_BUILD_DIR || path.resolve(__dirname, '../../build');
const addonPath = process.env.NIVOLA_ADDON || path.join(build, 'dist', 'nivola-macos.node');
const testingPath = process.env.NIVOLA_APPKIT_TESTING ||
  path.join(build, 'desktop_addon', 'nivola-appkit-testing.node');
// The simulated machine's command-line tool, as the C++ tests' platformSimPath().
const platformSimPath = path.join(build, 'platform', 'tools', 'platform-sim');

const addon = require(addonPath);
const appkit = require(testingPath);

// Window behaviour and style flags the tests name.
const behavior = {
  canJoinAllSpaces: 1 << 0,
  stationary: 1 << 4,
  ignoresCycle: 1 << 6,
  fullScreenAuxiliary: 1 << 8,
  primary: 1 << 16,
  auxiliary: 1 << 17,
  canJoinAllApplications: 1 << 18,
};
const nonactivatingPanel = 1 << 7;
const preventsActivation = '_setPreventsActivation:';

// A handle Buffer holding an arbitrary pointer value.
function handleOf(pointer) {
  const buffer = Buffer.alloc(8);
  buffer.writeBigUInt64LE(BigInt(pointer));
  return buffer;
}

module.exports = {
  addon, appkit, addonPath, testingPath, platformSimPath, behavior, nonactivatingPanel, preventsActivation,
  handleOf,
};

// For child Node processes: under LeakSanitizer, Node's own exit path (process.exit) reports V8
// allocations that are not ours.
module.exports.childEnv = { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' };

// ---- streams ----

const { spawn } = require('node:child_process');

// A running application with this bundle identifier: a copy of sleep inside a bundle under HOME,
// as the platform finds applications in /proc. Ends with the test process.
const fakeApps = [];
function fakeApp(bundleIdentifier) {
  const name = bundleIdentifier.replace(/[^A-Za-z0-9]/g, '-');
  const bundle = path.join(home, 'Applications', `${name}-${fakeApps.length}.app`);
  fs.mkdirSync(path.join(bundle, 'Contents', 'MacOS'), { recursive: true });
  const executable = path.join(bundle, 'Contents', 'MacOS', 'run');
  fs.copyFileSync('/bin/sleep', executable);
  fs.chmodSync(executable, 0o755);
  fs.writeFileSync(path.join(bundle, 'Contents', 'Info.plist'), `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>${bundleIdentifier}</string>
<key>CFBundleExecutable</key><string>run</string>
</dict></plist>
`);
  const child = spawn(executable, ['600'], { stdio: 'ignore' });
  child.unref();
  fakeApps.push(child);
  return { pid: child.pid, stop: () => child.kill() };
}
process.on('exit', () => { for (const child of fakeApps) child.kill(); });

// Lets queued thread-safe-function calls reach JavaScript. The immediate comes first: after long
// synchronous work the loop's cached time is old, and a bare timer could fire before the loop
// has polled for the queued calls.
async function flush(ms = 15) {
  await new Promise((resolve) => setImmediate(resolve));
  await new Promise((resolve) => setTimeout(resolve, ms));
}

// Flushes until `done` holds or the budget runs out, for deliveries a loaded machine may hold back.
async function until(done, budgetMs = 10000) {
  const deadline = Date.now() + budgetMs;
  while (!done() && Date.now() < deadline) await flush();
}

// A callback that keeps what it is called with, parsed as JSON when it is text.
function recorder() {
  const calls = [];
  const fn = (...argv) => {
    calls.push(argv.length === 1 && typeof argv[0] === 'string' ? JSON.parse(argv[0]) : argv);
  };
  fn.calls = calls;
  return fn;
}

// Event types and modifier flags as the platform numbers them.
const eventType = {
  leftMouseDown: 1, leftMouseUp: 2, rightMouseDown: 3, rightMouseUp: 4, mouseMoved: 5, leftMouseDragged: 6,
  rightMouseDragged: 7, mouseEntered: 8, keyDown: 10, keyUp: 11, flagsChanged: 12, cursorUpdate: 17,
  scrollWheel: 22, otherMouseDown: 25, otherMouseUp: 26, otherMouseDragged: 27,
};
const modifier = { shift: 1 << 17, control: 1 << 18, option: 1 << 19, command: 1 << 20 };

Object.assign(module.exports, { fakeApp, flush, until, recorder, eventType, modifier, home });

// ---- images ----

const zlib = require('node:zlib');

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(zlib.crc32(body));
  return Buffer.concat([length, body, crc]);
}

// A real RGBA PNG of width x height pixels.
function makePng(width, height) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8);
  const row = Buffer.alloc(1 + width * 4, 0x7f);
  row[0] = 0;
  const pixels = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', zlib.deflateSync(pixels)), chunk('IEND', Buffer.alloc(0)),
  ]);
}

module.exports.makePng = makePng;
