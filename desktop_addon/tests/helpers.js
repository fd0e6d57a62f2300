'use strict';
// Small helpers the tests and the benchmarks share. Requiring this loads no module and changes
// nothing in the process: each effect happens only when its function is called.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// Gives the process an empty HOME of its own, removed at exit: the platform keeps the simulated
// machine's shared state under it, and the real home is never touched. Call it before loading
// the module. Returns the folder.
function freshHome(prefix) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  process.env.HOME = home;
  delete process.env.XDG_STATE_HOME;
  process.on('exit', () => fs.rmSync(home, { recursive: true, force: true }));
  return home;
}

// One turn of the event loop: lets queued thread-safe-function calls reach JavaScript.
const turn = () => new Promise((resolve) => setImmediate(resolve));

// The middle value (the mean of the two middle ones for an even count).
const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};

// Exposes the collector and returns a function giving the resident size after three collections.
function rssProbe() {
  const v8 = require('node:v8');
  const vm = require('node:vm');
  v8.setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc');
  return () => {
    for (let i = 0; i < 3; ++i) gc();
    return process.memoryUsage().rss;
  };
}

module.exports = { freshHome, turn, median, rssProbe };
