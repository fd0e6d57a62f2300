'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, addonPath, childEnv } = require('./support');

// The module object's own properties, in the order they were defined.
const expectedNames = [
  'leftMouseDown',
  'configureDesktopOverlay',
  'configureInputStatusPanel',
  'permissions',
  'attachWallpaper',
  'windowInfo',
];

test('require returns the module object with its functions in define order', () => {
  assert.deepEqual(Object.getOwnPropertyNames(addon), expectedNames);
  assert.deepEqual(Object.getOwnPropertySymbols(addon), []);
  assert.equal(require(addonPath), addon, 'a second require gives the cached object');
});

test('every export is a plain method with default attributes', () => {
  for (const name of expectedNames) {
    const d = Object.getOwnPropertyDescriptor(addon, name);
    assert.equal(typeof d.value, 'function', name);
    assert.equal(d.get, undefined, name);
    assert.equal(d.set, undefined, name);
    assert.equal(d.writable, false, name);
    assert.equal(d.enumerable, false, name);
    assert.equal(d.configurable, false, name);
  }
  // Default attributes make the methods invisible to plain enumeration and fixed in place.
  assert.deepEqual(Object.keys(addon), []);
  assert.throws(() => { 'use strict'; addon.windowInfo = null; }, TypeError);
  assert.equal(typeof addon.windowInfo, 'function');
});

test('loading the module again into the same environment gives a working second object', () => {
  const { spawnSync } = require('node:child_process');
  const script = `
    const first = { exports: {} };
    const second = { exports: {} };
    process.dlopen(first, process.argv[1]);
    process.dlopen(second, process.argv[1]);
    delete require.cache[process.argv[1]];
    const third = require(process.argv[1]);
    console.log(JSON.stringify([first, second].map((m) => Object.getOwnPropertyNames(m.exports).length)
      .concat(third.leftMouseDown())));
  `;
  const r = spawnSync(process.execPath, ['-e', script, addonPath], { encoding: 'utf8', timeout: 20000, env: childEnv });
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim(), '[6,6,false]');
});
