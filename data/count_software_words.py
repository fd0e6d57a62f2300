#!/usr/bin/env python3
"""Counts the words of everyday software text: the zh_CN message translations that Debian's
packages install (/usr/share/locale/zh_CN/LC_MESSAGES/*.mo, and LibreOffice's from
libreoffice-l10n-zh-cn, unpacked with `apt-get download` and `dpkg-deb -x`), segmented into the words of the
general vocabulary that make_pinyin_dict.py builds (the most probable split of each run of
Chinese characters). Writes software_words.txt ("word<TAB>count", words seen at least twice),
which make_pinyin_dict.py mixes into the dictionary's weights.

The translations named in HELD_OUT are never read: the conversion quality
benchmark types strings from them.

  count_software_words.py --luna-table T --pinyin-simp D --jieba J --opencc-dir O --variants V
      --locale-dir /usr/share/locale/zh_CN/LC_MESSAGES
      --locale-dir <unpacked>/usr/lib/libreoffice/program/resource/zh_CN/LC_MESSAGES
      --out software_words.txt
"""
import argparse
import collections
import glob
import math
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_pinyin_dict  # noqa: E402

# Name lists (countries, languages, currencies) are not running text.
NOT_TEXT = re.compile(r"^iso_.*\.mo$")
HELD_OUT = re.compile(r"^(dpkg|apt|libapt-pkg.*|postgres-.*|psql-.*|pg_.*|pgscripts-.*|initdb-.*|libpq5-.*|"
                      r"plpgsql-.*|ecpg.*)\.mo$")
MAX_WORD = 8
MIN_COUNT = 2
# Two neighbouring words seen together this often, at most four characters in all, are counted
# as one word as well (散列表): software text builds its terms that way.
MIN_PAIR_COUNT = 3
MAX_PAIR_LENGTH = 4
# A word and one of the suffixes software text names its parts with (认证器, 分隔符, 工具栏, 输入框)
# form a term even when seen once: such terms are rare in any one text but spelled the same everywhere.
TERM_SUFFIXES = "器符栏框"
# Words that only stand before such a suffix by chance ("所有栏": every column).
NOT_TERM_HEADS = {"一个", "以及", "在此", "所有", "这个", "那个", "每个", "任何", "指定"}


def messages(path):
    """The translated texts of a .mo file."""
    po = subprocess.run(["msgunfmt", path], check=True, stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL).stdout.decode("utf-8", "replace")
    for m in re.finditer(r'^msgstr(?:\[\d+\])? "(.*)"\n((?:".*"\n)*)', po, re.M):
        body = m.group(1) + "".join(line[1:-1] for line in m.group(2).splitlines())
        yield re.sub(r"\\n\s*", "", body)


def segment(run, logp, unknown):
    """Most probable split of a run of characters into vocabulary words."""
    best = [0.0] + [-math.inf] * len(run)
    back = [0] * (len(run) + 1)
    for end in range(1, len(run) + 1):
        for start in range(max(0, end - MAX_WORD), end):
            word = run[start:end]
            p = logp.get(word)
            if p is None:
                if end - start > 1:
                    continue
                p = unknown
            if best[start] + p > best[end]:
                best[end], back[end] = best[start] + p, start
    words = []
    end = len(run)
    while end > 0:
        words.append(run[back[end]:end])
        end = back[end]
    return reversed(words)


def main():
    parser = argparse.ArgumentParser()
    for name in ("luna-table", "pinyin-simp", "jieba", "opencc-dir", "variants", "out"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--locale-dir", action="append",
                        help="folders of zh_CN .mo files (default: the system's locale folder)")
    args = parser.parse_args()

    _, general, _, variants = make_pinyin_dict.load_vocabulary(args)
    logp = {w: math.log(p) for w, p in general.items() if p > 0}
    unknown = min(logp.values()) - 5

    counts = collections.Counter()
    pairs = collections.Counter()
    terms = collections.Counter()
    sources = []
    folders = args.locale_dir or ["/usr/share/locale/zh_CN/LC_MESSAGES"]
    for path in sorted(p for folder in folders for p in glob.glob(os.path.join(folder, "*.mo"))):
        name = os.path.basename(path)
        if HELD_OUT.match(name) or NOT_TEXT.match(name):
            continue
        sources.append(os.path.join(os.path.basename(os.path.dirname(os.path.dirname(os.path.dirname(path)))),
                                    name[:-3]))
        for text in messages(path):
            for run in re.findall(r"[\u4e00-\u9fff]+", variants.standard(text)):
                words = list(segment(run, logp, unknown))
                for word in words:
                    if word in logp:
                        counts[word] += 1
                for a, b in zip(words, words[1:]):
                    if a in logp and b in logp and len(a) + len(b) <= MAX_PAIR_LENGTH:
                        pairs[a + b] += 1
                        if len(a) >= 2 and b in TERM_SUFFIXES and a not in NOT_TERM_HEADS:
                            terms[a + b] += 1
    for word, count in pairs.items():
        if word in logp:
            continue
        if count >= MIN_PAIR_COUNT:
            counts[word] += count
        elif word in terms:
            counts[word] += max(count, MIN_COUNT)

    with open(args.out, "w", encoding="utf-8") as out:
        out.write("# Words of Debian's zh_CN message translations and how often each occurs, made by\n")
        out.write("# count_software_words.py from the translations of:\n")
        line = "#"
        for name in sources:
            if len(line) + len(name) > 95:
                out.write(line + "\n")
                line = "#"
            line += " " + name
        out.write(line + "\n")
        for word, count in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])):
            if count >= MIN_COUNT:
                out.write(f"{word}\t{count}\n")


if __name__ == "__main__":
    main()
