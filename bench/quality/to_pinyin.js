// Prints each string of a strings file (comments and blank lines skipped) as
// "<toneless pinyin typed without separators>\t<string>", one a line, using pinyin-pro
// (installed into bench/quality/node_modules by scripts/install-bench-tools).
//   node to_pinyin.js strings.txt > typed.tsv
'use strict';
const fs = require('fs');
const path = require('path');
const { pinyin } = require(path.join(__dirname, 'node_modules', 'pinyin-pro'));

const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n');
const out = [];
for (const line of lines) {
  const text = line.trim();
  if (!text || text.startsWith('#')) continue;
  // ü is typed as v, as on a pinyin keyboard.
  const syllables = pinyin(text, { toneType: 'none', type: 'array', v: true, nonZh: 'removed' });
  out.push(syllables.join('').toLowerCase() + '\t' + text);
}
process.stdout.write(out.join('\n') + '\n');
