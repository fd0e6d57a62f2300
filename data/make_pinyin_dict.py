#!/usr/bin/env python3
"""Writes the engine's main pinyin dictionary (named luna_pinyin) in simplified characters.

Sources, all shipped by Debian:
  - luna_pinyin's compiled table in text form (words, readings and weights from the essay corpus),
    converted by OpenCC t2s;
  - pinyin_simp, a simplified-character pinyin dictionary with modern frequencies;
  - jieba's simplified word list with frequencies (vocabulary only; readings come from the
    characters);
  - OpenCC's mainland computing terms (the keys of TWPhrases);
  - software-text word counts (data/software_words.txt, made by count_software_words.py);
  - the words of our own phrase table, so they join longer input.

Variant characters that OpenCC leaves alone (暱, 牠, 妳 ...) are written in their standard form, so a
word exists once, in the form a Simplified-Chinese user expects.

  make_pinyin_dict.py --luna-table T --pinyin-simp D --jieba J --opencc-dir O --variants V
                      --software S --own-phrases P --out luna_pinyin.dict.yaml
"""
import argparse
import collections
import math
import os
import subprocess
import sys
import tempfile

# Shares of the general vocabulary's sources, and of software text in the mixture.
GENERAL_SHARES = {"luna": 0.45, "simp": 0.45, "jieba": 0.10}
SOFTWARE_SHARE = 0.47
# jieba words below this frequency are mostly noise (its floor is 3).
JIEBA_MIN_FREQ = 5
# A reading of a character below this share is not used to spell new words.
MIN_READING_SHARE = 0.05
SCALE = 1e9


def read_opencc_dict(opencc_dir, name):
    """Entries of an OpenCC .ocd2 dictionary as {key: [values]}, through opencc_dict."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, name + ".txt")
        subprocess.run(["opencc_dict", "-i", os.path.join(opencc_dir, name + ".ocd2"), "-o", out,
                        "-f", "ocd2", "-t", "text"], check=True)
        entries = {}
        with open(out, encoding="utf-8") as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) == 2:
                    entries[parts[0]] = parts[1].split(" ")
        return entries


def t2s(opencc_dir, texts):
    """OpenCC's t2s conversion of each text (one call for all of them)."""
    config = os.path.join(opencc_dir, "t2s.json")
    joined = "\n".join(texts) + "\n"
    out = subprocess.run(["opencc", "-c", config], input=joined.encode("utf-8"), check=True,
                         stdout=subprocess.PIPE).stdout.decode("utf-8").split("\n")
    if len(out) < len(texts):
        sys.exit("opencc returned fewer lines than it was given")
    return dict(zip(texts, out))


class Variants:
    """Standard forms of characters and words that t2s leaves as they are.

    A character that OpenCC's simplified-to-traditional table lists as a traditional form of a
    simplified one, but that its traditional-to-simplified table does not convert, survives t2s
    (暱 for 昵, 牠 for 它). The supplement file adds what OpenCC does not know (妳, 暸, 榴梿)."""

    def __init__(self, opencc_dir, supplement):
        st = read_opencc_dict(opencc_dir, "STCharacters")
        ts = read_opencc_dict(opencc_dir, "TSCharacters")
        self.chars = {}
        for simp, trads in st.items():
            for trad in trads:
                if trad != simp and trad not in ts and trad not in st:
                    self.chars.setdefault(trad, simp)
        self.words = {}
        with open(supplement, encoding="utf-8") as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if not line:
                    continue
                variant, standard = line.split()
                if len(variant) == 1:
                    self.chars[variant] = standard
                else:
                    self.words[variant] = standard

    def standard(self, text):
        for variant, standard in self.words.items():
            if variant in text:
                text = text.replace(variant, standard)
        return "".join(self.chars.get(c, c) for c in text)


def dictionary_rows(path):
    """The tab-separated fields of each entry of a rime dictionary's body (after its "..." line)."""
    with open(path, encoding="utf-8") as f:
        body = False
        for line in f:
            if not body:
                body = line.startswith("...")
                continue
            parts = line.rstrip("\n").split("\t")
            if parts[0] and not parts[0].startswith("#"):
                yield parts


def is_hanzi_word(text):
    return all("\u3400" <= c <= "\u9fff" or "\U00020000" <= c <= "\U0003134f" or c == "〇" for c in text)


def load_vocabulary(args):
    """Returns (codes, general, chars): per word {code: weight} from sources with readings,
    per word its general probability, and per character {reading: share}."""
    variants = Variants(args.opencc_dir, args.variants)

    luna_rows = []
    with open(args.luna_table, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                continue
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 3:
                continue
            try:
                weight = float(parts[2])
            except ValueError:
                continue
            luna_rows.append((parts[0], parts[1], weight))
    simplified = t2s(args.opencc_dir, sorted({r[0] for r in luna_rows}))

    luna_codes = collections.defaultdict(collections.Counter)
    for text, code, weight in luna_rows:
        word = variants.standard(simplified[text])
        if len(word) != len(text):
            word = variants.standard(text)
        luna_codes[word][code] += weight

    simp_rows = []
    for parts in dictionary_rows(args.pinyin_simp):
        if len(parts) >= 3:
            try:
                simp_rows.append((parts[0], parts[1], float(parts[2])))
            except ValueError:
                pass

    jieba_rows = []
    with open(args.jieba, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and is_hanzi_word(parts[0]) and int(parts[1]) >= JIEBA_MIN_FREQ:
                jieba_rows.append((parts[0], int(parts[1])))

    # The simplified sources still hold traditional characters (給, 後, 對): t2s writes them in the
    # form a Simplified-Chinese user expects, so they neither reach a page on their own nor split
    # a word's weight.
    simplified.update(t2s(args.opencc_dir, sorted({r[0] for r in simp_rows} | {r[0] for r in jieba_rows}
                                                  - simplified.keys())))

    def standard(text):
        word = variants.standard(simplified[text])
        return word if len(word) == len(text) else variants.standard(text)

    simp_codes = collections.defaultdict(collections.Counter)
    for text, code, weight in simp_rows:
        simp_codes[standard(text)][code] += weight

    jieba = collections.Counter()
    for text, freq in jieba_rows:
        jieba[standard(text)] += freq

    # Readings of single characters, as shares.
    chars = {}
    for source in (luna_codes, simp_codes):
        for word, codes in source.items():
            if len(word) == 1 and word not in chars:
                total = sum(codes.values())
                if total > 0:
                    chars[word] = {c: w / total for c, w in codes.items()}
    for source in (luna_codes, simp_codes):
        for word, codes in source.items():
            if len(word) == 1 and word not in chars:
                chars[word] = {c: 1 / len(codes) for c in codes}

    totals = {
        "luna": sum(sum(c.values()) for c in luna_codes.values()),
        "simp": sum(sum(c.values()) for c in simp_codes.values()),
        "jieba": sum(jieba.values()),
    }
    general = collections.Counter()
    for word, codes in luna_codes.items():
        general[word] += GENERAL_SHARES["luna"] * sum(codes.values()) / totals["luna"]
    for word, codes in simp_codes.items():
        general[word] += GENERAL_SHARES["simp"] * sum(codes.values()) / totals["simp"]
    for word, freq in jieba.items():
        general[word] += GENERAL_SHARES["jieba"] * freq / totals["jieba"]

    # Computing terms: in the vocabulary even where no general source has them.
    terms = set()
    for trad in read_opencc_dict(args.opencc_dir, "TWPhrases"):
        terms.add(trad)
    terms_simp = t2s(args.opencc_dir, sorted(terms))
    # A term no general source knows weighs as a middling word.
    multi = sorted(p for w, p in general.items() if len(w) > 1)
    floor = multi[len(multi) // 2]
    for trad in terms:
        word = variants.standard(terms_simp[trad])
        if is_hanzi_word(word) and len(word) > 1 and word not in general:
            general[word] = floor

    codes = {}
    for word in general:
        codes[word] = luna_codes.get(word) or simp_codes.get(word)
    return codes, general, chars, variants


def spell(word, chars):
    """Readings of a word from its characters' readings: {code: share}."""
    spellings = {"": 1.0}
    for c in word:
        readings = chars.get(c)
        if not readings:
            return {}
        kept = {r: s for r, s in readings.items() if s >= MIN_READING_SHARE} or readings
        total = sum(kept.values())
        spellings = {(p + " " + r).strip(): ps * s / total for p, ps in spellings.items() for r, s in kept.items()}
        spellings = {p: s for p, s in spellings.items() if s >= MIN_READING_SHARE}
    return spellings


def read_software(path, variants):
    counts = collections.Counter()
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                continue
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 2:
                counts[variants.standard(parts[0])] += int(parts[1])
    return counts


def read_own_phrases(path):
    """(word, code) of each entry of a rime dictionary's body."""
    return [(parts[0], parts[1]) for parts in dictionary_rows(path) if len(parts) >= 2]


def main():
    parser = argparse.ArgumentParser()
    for name in ("luna-table", "pinyin-simp", "jieba", "opencc-dir", "variants", "software", "own-phrases", "out"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()

    codes, general, chars, variants = load_vocabulary(args)
    software = read_software(args.software, variants)
    software_total = sum(software.values()) or 1

    probability = collections.Counter()
    for word, p in general.items():
        probability[word] = (1 - SOFTWARE_SHARE) * p
    for word, count in software.items():
        probability[word] += SOFTWARE_SHARE * count / software_total

    # The own phrase table's words join sentences too (我的桌宠): a word no source knows weighs as a
    # middling word, spelled as the table spells it.
    multi = sorted(p for w, p in probability.items() if len(w) > 1)
    middling = multi[len(multi) // 2]
    for word, code in read_own_phrases(args.own_phrases):
        if word not in probability:
            probability[word] = middling
            codes[word] = collections.Counter({code: 1.0})

    lines = []
    for word in sorted(probability):
        known = codes.get(word)
        if known:
            total = sum(known.values())
            shares = {c: w / total for c, w in known.items()} if total > 0 else {c: 1 / len(known) for c in known}
        else:
            shares = spell(word, chars)
        for code, share in sorted(shares.items()):
            if share <= 0 and len(shares) > 1:
                continue  # a reading no source ever saw used (你 read as 妳's "nai")
            weight = probability[word] * share * SCALE
            lines.append(f"{word}\t{code}\t{weight:.4g}\n")

    with open(args.out + ".tmp", "w", encoding="utf-8") as out:
        out.write("# Orvane Input: pinyin dictionary in simplified characters, generated by make_pinyin_dict.py.\n")
        out.write("---\nname: luna_pinyin\nversion: \"0.2\"\nsort: by_weight\nuse_preset_vocabulary: false\n...\n\n")
        out.writelines(lines)
    os.replace(args.out + ".tmp", args.out)


if __name__ == "__main__":
    main()
