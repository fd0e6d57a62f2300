'use strict';
// Desktop icon geometry read from Finder's Accessibility tree on a worker thread.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { addon, appkit, addonPath, fakeApp } = require('./support');

fakeApp('com.apple.finder');

const unavailable = { available: false, rects: [] };
const image = (x, y, width = 64, height = 64) => ({ AXRole: 'AXImage', AXPosition: [x, y], AXSize: [width, height] });
const container = (AXChildren, AXRole = 'AXGroup') => ({ AXRole, AXPosition: [0, 0], AXSize: [10, 10], AXChildren });
const desktop = (AXChildren) => ({ AXRole: 'AXScrollArea', AXPosition: [0, 0], AXSize: [1440, 900], AXChildren });
const rect = (x, y, width = 64, height = 64) => ({ x, y, width, height });

// The tree every running Finder answers with (other processes on the machine may run one too).
function finderTree(windows) {
  for (const pid of appkit.runningApplicationPids('com.apple.finder')) {
    appkit.setAccessibilityTree(pid, JSON.stringify(windows === null ? null : { AXWindows: windows }));
  }
}

test.beforeEach(() => {
  appkit.reset();
  appkit.setProcessTrusted(true);
  finderTree([desktop([])]);
});

test('without Accessibility the promise resolves unavailable at once, without asking Finder', async () => {
  appkit.setProcessTrusted(false);
  const before = appkit.accessibilityMessages();
  const promise = addon.readDesktopIconLayout();
  assert.ok(promise instanceof Promise);
  assert.deepEqual(await promise, unavailable);
  assert.equal(appkit.accessibilityMessages(), before);
});

test('icons come back depth-first in the order of Finder\'s tree, as rectangles in points', async () => {
  finderTree([
    { AXRole: 'AXWindow', AXSubrole: 'AXStandardWindow', AXPosition: [0, 0], AXSize: [800, 600],
      AXChildren: [image(1, 1)] },
    desktop([
      container([
        container([image(10, 20), image(10, 120)], 'AXLayoutArea'),
        container([container([image(200, 20.5, 48, 60)], 'AXLayoutItem')], 'AXList'),
      ], 'AXScrollArea'),
      { AXRole: 'AXStaticText', AXPosition: [300, 300], AXSize: [10, 10] },
      image(400, 300),
    ]),
  ]);
  const layout = await addon.readDesktopIconLayout();
  assert.deepEqual(layout, { available: true, rects: [rect(10, 20), rect(10, 120), rect(200, 20.5, 48, 60), rect(400, 300)] });
  assert.deepEqual(Object.keys(layout), ['available', 'rects']);
  assert.deepEqual(Object.keys(layout.rects[0]), ['x', 'y', 'width', 'height']);
});

// Each row: the windows Finder shows, and the result.
const layouts = [
  ['no desktop window: icons hidden', [{ AXRole: 'AXWindow', AXPosition: [0, 0], AXSize: [800, 600], AXChildren: [] }], unavailable],
  ['a desktop window without icons', [desktop([])], { available: true, rects: [] }],
  ['a scroll area with a subrole is no desktop', [{ ...desktop([image(10, 10)]), AXSubrole: 'AXUnknown' }], unavailable],
  ['a scroll area off every display is no desktop', [{ ...desktop([image(10, 10)]), AXPosition: [5000, 0] }], unavailable],
  ['a desktop window without a size is skipped', [{ AXRole: 'AXScrollArea', AXPosition: [0, 0], AXChildren: [image(1, 1)] }, desktop([image(2, 2)])],
    { available: true, rects: [rect(2, 2)] }],
  ['rectangles 0.2 apart count once', [desktop([image(10, 10), image(10.2, 10.2, 64.2, 63.8), image(10.25, 10)])],
    { available: true, rects: [rect(10, 10), rect(10.25, 10)] }],
  ['an image of 2000 x 30 is skipped', [desktop([image(0, 0, 2000, 30), image(5, 5)])], { available: true, rects: [rect(5, 5)] }],
  ['an image of 30 x 1025 is skipped', [desktop([image(0, 0, 30, 1025)])], { available: true, rects: [] }],
  ['an image of 1024 x 1024 is kept', [desktop([image(0, 0, 1024, 1024)])], { available: true, rects: [rect(0, 0, 1024, 1024)] }],
  ['an image that only touches the desktop window\'s edge is not kept', [desktop([image(1440, 100), image(-64, 100), image(100, 900)])],
    { available: true, rects: [] }],
  ['an image partly on the desktop is kept', [desktop([image(1400, 100)])], { available: true, rects: [rect(1400, 100)] }],
  ['an image with a width of 0 makes everything unavailable', [desktop([image(5, 5), image(0, 0, 0, 30)])], unavailable],
  ['an image without a position', [desktop([{ AXRole: 'AXImage', AXSize: [10, 10] }])], unavailable],
  ['an image far out', [desktop([image(1_000_001, 0)])], unavailable],
  ['an image wider than 100,000 points', [desktop([image(0, 0, 100_001, 10)])], unavailable],
  ['an element without a role', [desktop([{ AXPosition: [0, 0], AXSize: [10, 10] }])], unavailable],
  ['a role that fails', [desktop([{ AXRole: { error: -25204 } }])], unavailable],
  ['children that fail', [desktop([container({ error: -25204 })])], unavailable],
  ['children that are not a list', [desktop([container('none')])], unavailable],
  ['a list entry that is no element', [desktop([image(1, 1), 'text'])], unavailable],
  ['the windows fail', { error: -25202 }, unavailable],
  ['257 windows', Array.from({ length: 257 }, () => ({ AXRole: 'AXWindow' })), unavailable],
  ['256 windows', [...Array.from({ length: 255 }, () => ({ AXRole: 'AXWindow' })), desktop([image(3, 3)])],
    { available: true, rects: [rect(3, 3)] }],
  ['containers nested five deep', [desktop([container([container([container([container([container([image(7, 7)])])])])])])],
    { available: true, rects: [rect(7, 7)] }],
  ['containers nested six deep', [desktop([container([container([container([container([container([container([])])])])])])])],
    unavailable],
];

for (const [name, windows, expected] of layouts) {
  test(`layout: ${name}`, async () => {
    if (Array.isArray(windows)) finderTree(windows);
    else finderTreeRaw(windows);
    assert.deepEqual(await addon.readDesktopIconLayout(), expected);
  });
}

// A tree whose "AXWindows" is the given value itself.
function finderTreeRaw(value) {
  for (const pid of appkit.runningApplicationPids('com.apple.finder')) {
    appkit.setAccessibilityTree(pid, JSON.stringify({ AXWindows: value }));
  }
}

const distinct = (count) =>
  Array.from({ length: count }, (_, i) => image((i % 20) * 70, Math.floor(i / 20) * 29, 64, 28));

test('list and walk limits', async () => {
  // The walk's own limits, not its time budget: a pinned clock keeps a slow machine (a sanitized
  // build among other builds) from running the budget out.
  appkit.setUptime(1000);
  const same = () => image(20, 20);
  const cases = [
    [Array.from({ length: 4096 }, () => ({ AXRole: 'AXUnknown' })), { available: true, rects: [] }],
    [Array.from({ length: 4097 }, () => ({ AXRole: 'AXUnknown' })), unavailable],
    // 2 groups and 4094 images: 4096 elements visited.
    [[container(Array.from({ length: 2047 }, same)), container(Array.from({ length: 2047 }, same))],
      { available: true, rects: [rect(20, 20)] }],
    [[container(Array.from({ length: 2048 }, same)), container(Array.from({ length: 2047 }, same))], unavailable],
    // A list longer than the visits left, with one more element after it: 4097 visits.
    [[container(Array.from({ length: 4095 }, () => ({ AXRole: 'AXUnknown' }))), same()], unavailable],
    // The 512th icon comes before the limit, though the lists hold more than can be visited.
    [[container([container([...distinct(512), ...Array.from({ length: 3582 }, () => ({ AXRole: 'AXUnknown' }))]),
      same()])], { available: true, rects: distinct(512).map((i) => rect(i.AXPosition[0], i.AXPosition[1], 64, 28)) }],
  ];
  for (const [children, expected] of cases) {
    finderTree([desktop(children)]);
    assert.deepEqual(await addon.readDesktopIconLayout(), expected, `${children.length} children`);
  }
});

test('with 600 icons the first 512 in walk order come back', async () => {
  const icons = Array.from({ length: 600 }, (_, i) => image((i % 20) * 70, Math.floor(i / 20) * 29, 64, 28));
  finderTree([desktop([container(icons.slice(0, 300)), container(icons.slice(300))])]);
  const layout = await addon.readDesktopIconLayout();
  assert.equal(layout.available, true);
  assert.equal(layout.rects.length, 512);
  assert.deepEqual(layout.rects, icons.slice(0, 512).map((i) => rect(i.AXPosition[0], i.AXPosition[1], 64, 28)));
});

test('displays: the query must answer with 1 to 32 of them', async () => {
  finderTree([desktop([image(10, 10)])]);
  const rows = [
    [() => appkit.failDisplayQueries(true, false), unavailable],
    [() => appkit.failDisplayQueries(false, true), unavailable],
    [() => appkit.setScreens([]), unavailable],
    [() => appkit.setScreens(Array.from({ length: 33 }, (_, i) => ({ x: i * 100, y: 0, width: 100, height: 100 }))), unavailable],
    [() => appkit.setScreens(Array.from({ length: 32 }, (_, i) => ({ x: i * 100, y: 0, width: 100, height: 100 }))),
      { available: true, rects: [rect(10, 10)] }],
    // A second display, above the primary one: top-left coordinates put it at negative y.
    [() => appkit.setScreens([{ x: 0, y: 0, width: 1440, height: 900 }, { x: 0, y: 900, width: 1440, height: 900 }]),
      { available: true, rects: [rect(10, 10)] }],
  ];
  for (const [arrange, expected] of rows) {
    appkit.reset();
    appkit.setProcessTrusted(true);
    arrange();
    assert.deepEqual(await addon.readDesktopIconLayout(), expected);
  }
  appkit.reset();
  appkit.setProcessTrusted(true);
  appkit.setScreens([{ x: 0, y: 0, width: 1440, height: 900 }, { x: 0, y: 900, width: 1440, height: 900 }]);
  finderTree([{ ...desktop([image(10, -800)]), AXPosition: [0, -900], AXSize: [1440, 1800] }]);
  assert.deepEqual(await addon.readDesktopIconLayout(), { available: true, rects: [rect(10, -800)] });
});

test('the read stays inside its time budget: slow answers make it unavailable, never partial', async () => {
  finderTree([desktop([image(10, 10)])]);
  // Four messages of 40 ms fit in the 400 ms budget, each well inside the 80 ms a message may take
  // even when a loaded machine wakes the reader late.
  appkit.setAccessibilityMessageDelay(0.04);
  assert.deepEqual(await addon.readDesktopIconLayout(), { available: true, rects: [rect(10, 10)] });
  // Eleven do not: the read gives up at the deadline. Each message takes at least 40 ms, so no
  // more than ten can start inside the budget, however slow the machine.
  finderTree([desktop(Array.from({ length: 8 }, (_, i) => image(10 + 100 * i, 10)))]);
  const before = appkit.accessibilityMessages();
  assert.deepEqual(await addon.readDesktopIconLayout(), unavailable);
  const asked = appkit.accessibilityMessages() - before;
  assert.ok(asked >= 1 && asked <= 10, `${asked} messages`);
  // A message of 150 ms is over the 80 ms a message may take: the first one fails.
  appkit.setAccessibilityMessageDelay(0.15);
  const sent = appkit.accessibilityMessages();
  const started = performance.now();
  assert.deepEqual(await addon.readDesktopIconLayout(), unavailable);
  const single = performance.now() - started;
  // It waited out the first message's limit and asked nothing more, however slow the machine.
  assert.equal(appkit.accessibilityMessages() - sent, 1);
  assert.ok(single >= 75, `took ${single} ms`);
});

test('Accessibility withdrawn while the walk runs makes the result unavailable', async () => {
  finderTree([desktop([image(10, 10)])]);
  appkit.setAccessibilityMessageDelay(0.03);
  const pending = addon.readDesktopIconLayout();
  appkit.setProcessTrusted(false);
  assert.deepEqual(await pending, unavailable);
});

test('several reads may be in flight at once, and each one resolves', async () => {
  finderTree([desktop([image(10, 10)])]);
  appkit.setAccessibilityMessageDelay(0.01);
  const results = await Promise.all(Array.from({ length: 6 }, () => addon.readDesktopIconLayout()));
  for (const r of results) assert.deepEqual(r, { available: true, rects: [rect(10, 10)] });
});

test('Finder without an answer, and a read off the main thread, resolve unavailable', async () => {
  finderTree(null);
  assert.deepEqual(await addon.readDesktopIconLayout(), unavailable);
  finderTree([desktop([image(10, 10)])]);
  const fromWorker = await new Promise((resolve, reject) => {
    const source = `
      const { parentPort, workerData } = require('node:worker_threads');
      require(workerData.addonPath).readDesktopIconLayout().then((v) => parentPort.postMessage(v));
    `;
    const worker = new Worker(source, { eval: true, workerData: { addonPath } });
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  assert.deepEqual(fromWorker, unavailable);
});
