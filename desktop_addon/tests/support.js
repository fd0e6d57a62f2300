'use strict';
// Paths of the built modules, from the test environment CTest sets up.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// Each test process gets an empty HOME of its own: the platform keeps the simulated machine's
// shared state under it, and the real home is never touched.
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'nivola-addon-home-'));
process.env.HOME = home;
delete process.env.XDG_STATE_HOME;
process.on('exit', () => fs.rmSync(home, { recursive: true, force: true }));

const build = process.env.NIVOLA_BUILD_DIR || path.resolve(__dirname, '../../build');
const addonPath = process.env.NIVOLA_ADDON || path.join(build, 'dist', 'nivola-macos.node');
const testingPath = process.env.NIVOLA_APPKIT_TESTING ||
  path.join(build, 'desktop_addon', 'nivola-appkit-testing.node');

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
  addon, appkit, addonPath, testingPath, behavior, nonactivatingPanel, preventsActivation, handleOf,
};

// For child Node processes: under LeakSanitizer, Node's own exit path (process.exit) reports V8
// allocations that are not ours.
module.exports.childEnv = { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' };
