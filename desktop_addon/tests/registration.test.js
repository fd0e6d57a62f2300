'use strict';
// refreshSystemInputRegistration run by an unprivileged user (setpriv), as the desktop application
// runs: a signed copy of node loads the module with its own HOME, state folder and system root,
// against fixture bundles of the input method. The installation policy refuses root, so the test
// needs root only to become that user.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { addonPath, childEnv, platformSimPath: sim } = require('./support');

// A user of its own: input methods that other tests run as another unprivileged user would count
// as other installations running.
const USER = 60000 + ((process.pid + 3700) % 5000);
const BUNDLE = 'com.orvane.nivola.inputmethod.Orvane';
const LEGACY = 'com.orvane.nivola.inputmethod';
const MODE = 'com.orvane.nivola.inputmethod.Orvane.Hans';
const TEAM = 'NIVOLATEST';
const source = process.env.NIVOLA_SOURCE_DIR || path.resolve(__dirname, '../..');
const signer = path.join(source, 'scripts', 'sign-for-tests');
const RELATIVE = 'Library/Input Methods/OrvaneInput.app';

const root = process.getuid() === 0;
const skip = root ? false : 'needs root to run node as another user';

// In the shared /tmp, readable by the user; everything in it becomes the user's.
let work = null;
const program = () => path.join(work, 'bin', 'node');
const keys = () => path.join(work, 'keys');

function chownTree(item) {
  fs.lchownSync(item, USER, USER);
  if (!fs.lstatSync(item).isDirectory()) return;
  for (const entry of fs.readdirSync(item)) chownTree(path.join(item, entry));
}

function environment(home) {
  return { ...childEnv, HOME: home, PATH: '/usr/bin:/bin', TMPDIR: path.join(home, 'tmp') };
}

function asUser(home, argv, timeout = 60000) {
  return spawnSync('/usr/bin/setpriv', [`--reuid=${USER}`, `--regid=${USER}`, '--clear-groups', '--', ...argv],
    { encoding: 'utf8', env: environment(home), timeout });
}

function ok(r, what) {
  assert.equal(r.signal, null, `${what}: ${r.stderr}`);
  assert.equal(r.status, 0, `${what}: ${r.stdout}${r.stderr}`);
  return r.stdout;
}

// A folder with a HOME and a system root of its own, set up in the user's platform state.
function machine(name, { trusted = true } = {}) {
  const dir = path.join(work, name);
  const home = path.join(dir, 'home');
  const system = path.join(dir, 'root');
  fs.mkdirSync(path.join(home, 'tmp'), { recursive: true });
  fs.mkdirSync(path.join(system, 'Library', 'Input Methods'), { recursive: true });
  chownTree(dir);
  ok(asUser(home, [sim, 'set', 'system', 'root', system]), 'system root');
  if (trusted) ok(asUser(home, [sim, 'codesign', 'trust', path.join(keys(), 'root.pem')]), 'trust');
  return {
    home,
    userLocation: path.join(home, RELATIVE),
    systemLocation: path.join(system, RELATIVE),
  };
}

// The input method's bundle: an executable, an Info.plist naming its one mode, signed by the team.
function makeBundle(m, location, { identifier = BUNDLE, signed = true } = {}) {
  fs.mkdirSync(path.join(location, 'Contents', 'MacOS'), { recursive: true });
  fs.copyFileSync('/bin/true', path.join(location, 'Contents', 'MacOS', 'OrvaneInput'));
  fs.writeFileSync(path.join(location, 'Contents', 'Info.plist'), `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>${identifier}</string>
<key>CFBundleExecutable</key><string>OrvaneInput</string>
<key>CFBundleName</key><string>OrvaneInput</string>
<key>ComponentInputModeDict</key><dict>
<key>tsInputModeListKey</key><dict><key>${MODE}</key><dict/></dict>
<key>tsVisibleInputModeOrderedArrayKey</key><array><string>${MODE}</string></array>
</dict>
</dict></plist>
`);
  chownTree(path.dirname(path.dirname(location)));
  if (signed) ok(asUser(m.home, [signer, '--sim', sim, '--keys', keys(), '--team', TEAM, location, identifier]), 'sign');
}

const script = `
  const addon = require(process.argv[1]);
  process.stdout.write(JSON.stringify(addon.refreshSystemInputRegistration()));
`;

// The answer of the module in the signed node, as the user, and where the registry then has the
// mode from.
function refresh(m) {
  const r = asUser(m.home, [program(), '-e', script, addonPath]);
  const answer = JSON.parse(ok(r, 'refresh'));
  const listed = ok(asUser(m.home, [sim, 'input-sources', 'list']), 'list').split('\n').filter(Boolean)
    .map((line) => JSON.parse(line));
  const mode = listed.find((s) => s.id === MODE);
  return { answer, registeredFrom: mode ? mode.bundlePath : null };
}

test.before(() => {
  if (!root) return;
  work = fs.mkdtempSync('/tmp/nivola-addon-registration-');
  fs.chmodSync(work, 0o755);
  fs.mkdirSync(path.join(work, 'bin'));
  fs.copyFileSync(fs.realpathSync(process.execPath), program());
  fs.chmodSync(program(), 0o755);
  const boot = path.join(work, 'boot');
  fs.mkdirSync(path.join(boot, 'tmp'), { recursive: true });
  chownTree(work);
  // The desktop application's own signature, by the input method's team.
  ok(asUser(boot, [signer, '--sim', sim, '--keys', keys(), '--team', TEAM, program(), 'com.orvane.nivola.desktop']),
    'sign node');
});

test.after(() => {
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// Each row: how the machine is set up; whether the module answers true; where the mode is then
// registered from (null: nowhere).
const cases = [
  { name: 'a signed system-wide installation is registered from its path', arrange: (m) => makeBundle(m, m.systemLocation),
    expected: (m) => ({ answer: true, registeredFrom: m.systemLocation }) },
  { name: 'nothing installed', arrange: () => {} },
  { name: 'a per-user installation is never registered here', arrange: (m) => makeBundle(m, m.userLocation) },
  { name: 'both locations hold the input method',
    arrange: (m) => { makeBundle(m, m.systemLocation); makeBundle(m, m.userLocation); } },
  { name: 'the system location is a link to a signed bundle',
    arrange: (m) => {
      const real = path.join(m.home, 'Real.app');
      makeBundle(m, real);
      fs.symlinkSync(real, m.systemLocation);
      fs.lchownSync(m.systemLocation, USER, USER);
    } },
  { name: 'an unsigned system bundle', arrange: (m) => makeBundle(m, m.systemLocation, { signed: false }) },
  { name: 'the legacy build in the system location',
    arrange: (m) => makeBundle(m, m.systemLocation, { identifier: LEGACY }) },
  { name: 'the program\'s own signature is not trusted', trusted: false,
    arrange: (m) => makeBundle(m, m.systemLocation, { signed: false }) },
  { name: 'the registry refuses the registration',
    arrange: (m) => {
      makeBundle(m, m.systemLocation);
      ok(asUser(m.home, [sim, 'input-sources', 'fail', 'register', BUNDLE, '-25']), 'fault');
    } },
  { name: 'the screen is locked',
    arrange: (m) => {
      makeBundle(m, m.systemLocation);
      ok(asUser(m.home, [sim, 'set', 'session', 'screenLocked', 'true']), 'lock');
    } },
];

cases.forEach((c, i) => {
  test(`refreshSystemInputRegistration: ${c.name}`, { skip }, () => {
    const m = machine(`case-${i}`, { trusted: c.trusted !== false });
    c.arrange(m);
    const expected = c.expected ? c.expected(m) : { answer: false, registeredFrom: null };
    assert.deepEqual(refresh(m), expected);
  });
});

test('refreshSystemInputRegistration answers false to root, whatever is installed', { skip }, () => {
  const m = machine('as-root');
  makeBundle(m, m.systemLocation);
  // Root's own state folder, with the same system root and anchors.
  const rootHome = path.join(work, 'root-home');
  fs.mkdirSync(path.join(rootHome, 'tmp'), { recursive: true });
  const env = environment(rootHome);
  const system = path.dirname(path.dirname(path.dirname(m.systemLocation)));
  ok(spawnSync(sim, ['set', 'system', 'root', system], { encoding: 'utf8', env }), 'system root');
  ok(spawnSync(sim, ['codesign', 'trust', path.join(keys(), 'root.pem')], { encoding: 'utf8', env }), 'trust');
  const r = spawnSync(program(), ['-e', script, addonPath], { encoding: 'utf8', env, timeout: 60000 });
  assert.equal(JSON.parse(ok(r, 'refresh as root')), false);
  const listed = ok(spawnSync(sim, ['input-sources', 'list'], { encoding: 'utf8', env }), 'list');
  assert.ok(!listed.includes(MODE), listed);
  // The same installation, asked by the user: registered.
  assert.deepEqual(refresh(m), { answer: true, registeredFrom: m.systemLocation });
});
