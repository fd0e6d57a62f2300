'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addon, addonPath, childEnv } = require('./support');

// The module object's own properties, in the order they were defined.
const expectedNames = [
  'appCursorDiagnostics',
  'readDesktopIconLayout',
  'leftMouseDown',
  'selectOrvaneInput',
  'observeInputSources',
  'refreshSystemInputRegistration',
  'startCursorClicks',
  'stopCursorClicks',
  'setAppCursor',
  'restoreAppCursor',
  'suspendAppCursor',
  'startPetKeyboard',
  'stopPetKeyboard',
  'isPetKeyboardRunning',
  'isPetKeyboardSessionAvailable',
  'readPetTypingCounter',
  'hasPetKeyboardAccess',
  'requestPetKeyboardAccess',
  'configureDesktopOverlay',
  'configureInputStatusPanel',
  'permissions',
  'attachWallpaper',
  'windowInfo',
  'startDesktopInput',
  'stopDesktopInput',
  'inputDiagnostics',
];

test('require returns the module object with its functions in define order', () => {
  assert.equal(expectedNames.length, 26);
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
  assert.equal(r.stdout.trim(), `[${expectedNames.length},${expectedNames.length},false]`);
});

test('every symbol the module needs is there at load time', () => {
  // Node loads modules lazily, so a function missing from the platform object would only fail
  // when called: bind everything now, in a process of its own.
  const script = `
    const os = require('node:os');
    process.dlopen({ exports: {} }, process.argv[1], os.constants.dlopen.RTLD_NOW);
    console.log('bound');
  `;
  const r = spawnSync(process.execPath, ['-e', script, addonPath], { encoding: 'utf8', timeout: 20000, env: childEnv });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim(), 'bound');
});

test('the shared object exports only the module entry points', () => {
  const r = spawnSync('nm', ['-D', '--defined-only', addonPath], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const names = r.stdout.split('\n').filter(Boolean).map((line) => line.split(' ').pop());
  assert.deepEqual(names.sort(), ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
});

test('the module carries no copy of the platform: the installation library reaches it through the shared object', () => {
  // Defined in the module: the addon's own code and the installation library's; every platform
  // function it calls is left for the shared platform object, bar the inline ones of its headers.
  const r = spawnSync('nm', ['-C', '--defined-only', addonPath], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const defined = r.stdout.split('\n').map((line) => line.slice(19));
  assert.ok(defined.some((name) => name.startsWith('orvane::input_control::QKInputValidatedTarget(')), 'linked in');
  const platformCode = defined.filter((name) => /^platform::/.test(name) &&
    !/::~\w+\(\)$/.test(name) && !name.startsWith('platform::json::ObjectWriter::add('));
  assert.deepEqual(platformCode, []);
  const undefinedNames = spawnSync('nm', ['-C', '-D', '--undefined-only', addonPath], { encoding: 'utf8' }).stdout;
  for (const name of ['platform::input_sources::select(', 'platform::code_signing::checkValidity(',
    'platform::notifications::DistributedNotificationCenter::defaultCenter()']) {
    assert.ok(undefinedNames.includes(name), name);
  }
});

test('a copy of the module and its platform object loads from any folder', () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'nivola-dist-'));
  try {
    for (const name of [path.basename(addonPath), 'libnivola-platform.so']) {
      fs.copyFileSync(path.join(path.dirname(addonPath), name), path.join(folder, name));
    }
    const script = `
      const addon = require(process.argv[1]);
      const maps = require('node:fs').readFileSync('/proc/self/maps', 'utf8');
      const platform = [...new Set(maps.split('\\n').map((l) => l.split(' ').pop())
        .filter((p) => p.endsWith('/libnivola-platform.so')))];
      console.log(JSON.stringify({ permissions: addon.permissions(), platform }));
    `;
    const r = spawnSync(process.execPath, ['-e', script, path.join(folder, path.basename(addonPath))],
      { encoding: 'utf8', timeout: 20000, env: childEnv });
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(JSON.parse(r.stdout), {
      permissions: { accessibility: false, inputMonitoring: false },
      platform: [path.join(fs.realpathSync(folder), 'libnivola-platform.so')],
    });
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
