// libFuzzer target over the engine protocol: each input decodes into a sequence of request
// objects (every method, valid and invalid parameters, stale and missing revisions, arbitrary
// JSON requests) sent to one long-lived Engine. Besides crashes it checks what every caller
// relies on: the revision moves only with a snapshot, replies serialise as strict UTF-8, pages
// hold at most nine candidates and failures carry only the protocol's own texts.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <rime_api.h>
#include <nlohmann/json.hpp>

#include "base/keysyms.h"
#include "engine/engine.h"
#include "fuzz_engine.h"

namespace {

using fuzzing::engine;

using nlohmann::json;
using namespace nivola::keysym;

// Reads the input front to back; past its end every read gives zero.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool more() const { return pos_ < size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return v;
  }
  std::uint64_t u64() { return (static_cast<std::uint64_t>(u32()) << 32) | u32(); }
  // Up to the next newline (not kept) or the end.
  std::string line() {
    std::string s;
    while (pos_ < size_ && data_[pos_] != '\n') s.push_back(static_cast<char>(data_[pos_++]));
    if (pos_ < size_) ++pos_;
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

const char* const kMethods[] = {"ping",        "configure", "candidate-range", "key",
                                "english-key", "compose",   "select",          "select-absolute",
                                "page",        "clear",     "learning",        "bogus"};

// Keys people press, the protocol's keysyms and their neighbours.
const std::int32_t kKeys[] = {'a',     'n',        'i',     'h',      'o',   'z',        'A',  'Z',    '\'',
                              '-',     '=',        ',',     '.',      ';',   '/',        '\\', '"',    '1',
                              '2',     '9',        '0',     ' ',      '~',   0x7e,       0x7f, 0x1f,   0,
                              kReturn, kBackSpace, kEscape, kDelete,  kHome, kLeft,      kUp,  kRight, kDown,
                              kPageUp, kPageDown,  kEnd,    kEnd + 1, kTab,  kShiftLeft, -1};

json number(Bytes& in, std::int64_t current) {
  switch (in.byte() % 8) {
    case 0: return current;
    case 1: return current - 1;
    case 2: return current + 1;
    case 3: return static_cast<double>(current) + 0.5;
    case 4: return static_cast<std::int32_t>(in.u32());
    case 5: return in.u64();
    case 6: return in.byte() % 2 == 0;
    default: return std::string("7");
  }
}

json key(Bytes& in) {
  const std::uint8_t b = in.byte();
  if (b < 200) return kKeys[b % (sizeof kKeys / sizeof kKeys[0])];
  if (b < 230) return static_cast<std::int32_t>(in.u32());
  if (b < 240) return static_cast<double>(static_cast<std::int32_t>(in.u32())) / 3.0;
  if (b < 250) return json(b % 2 == 0);
  return json("a");
}

json revision(Bytes& in) { return number(in, static_cast<std::int64_t>(engine->revision())); }

json request(Bytes& in) {
  const std::uint8_t op = in.byte();
  if (op >= 240) {
    // Any JSON value the rest of the line parses to.
    return json::parse(in.line(), nullptr, /*allow_exceptions=*/false);
  }
  const std::string method = kMethods[op % (sizeof kMethods / sizeof kMethods[0])];
  json r = {{"method", method}};
  const std::uint8_t flags = in.byte();
  const bool withRevision = flags & 1;
  if (withRevision) r["revision"] = revision(in);
  if (method == "configure") {
    if (flags & 2) {
      const json counts[] = {5, 7, 9, 6, 0, -5, 7.5, true, "9", nullptr};
      r["candidateCount"] = counts[in.byte() % 10];
    }
    if (flags & 4) {
      const json marks[] = {"chinese", "english", "Chinese", 1};
      r["punctuation"] = marks[in.byte() % 4];
    }
    if (flags & 8) r["pageKeys"] = in.byte() % 3 == 0 ? json("on") : json(in.byte() % 2 == 0);
    if (flags & 16) r["systemLearning"] = in.byte() % 2 == 0;
    if (flags & 32) r["defaultMode"] = in.byte() % 4 == 0 ? json(3) : json("english");
  } else if (method == "key" || method == "english-key") {
    if (!(flags & 2)) r["key"] = key(in);
  } else if (method == "compose") {
    std::string input;
    // Mostly short words, sometimes just past the 128-byte limit. Long valid runs are left out:
    // librime composes them key by key in quadratic time (a run of 120 "n" takes half a second,
    // many times that under the sanitizers), which would only slow the search down.
    const std::uint8_t size = in.byte();
    const std::size_t length = size < 224 ? size % 16 : 129 + size % 11;
    static const char kLetters[] = "nihaozhongguoshijie'abcdefghijklmnopqrstuvwxyz";
    for (std::size_t i = 0; i < length; ++i) {
      const std::uint8_t c = in.byte();
      input.push_back(c < 250 ? kLetters[c % (sizeof kLetters - 1)] : static_cast<char>(in.byte()));
    }
    if (!(flags & 2)) r["input"] = input;
    if (flags & 4) r["caret"] = number(in, static_cast<std::int64_t>(input.size()));
  } else if (method == "candidate-range") {
    if (!(flags & 2)) r["offset"] = number(in, static_cast<std::int64_t>(in.byte() % 20) - 1);
  } else if (method == "select" || method == "select-absolute") {
    if (!(flags & 2)) r["index"] = number(in, in.byte() % 12);
  } else if (method == "page") {
    if (flags & 2) r["backward"] = flags & 4 ? json(1) : json(in.byte() % 2 == 0);
  } else if (method == "learning") {
    if (!(flags & 2)) r["enabled"] = flags & 4 ? json("yes") : json(in.byte() % 2 == 0);
  }
  return r;
}

const std::set<std::string> kErrorTexts = {"STALE_COMPOSITION",
                                           "No composition",
                                           "Invalid candidate offset",
                                           "Invalid candidate",
                                           "Invalid input caret",
                                           "Invalid pinyin input",
                                           "Invalid key",
                                           "English composition unavailable",
                                           "Unsupported input method command",
                                           "Schema unavailable",
                                           "Invalid candidate count",
                                           "Invalid punctuation"};

bool takesSnapshot(const json& r) {
  if (!r.is_object()) return false;
  const auto it = r.find("method");
  if (it == r.end() || !it->is_string()) return false;
  const std::string& m = it->get_ref<const std::string&>();
  return m != "ping" && m != "configure" && m != "candidate-range";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::startEngine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every input starts from a fresh engine state, so a finding replays on its own.
  engine->configure(json::object());
  rime_get_api()->clear_composition(engine->session().id());
  engine->applyPreferences(false);

  Bytes in(data, size);
  for (int count = 0; count < 48 && in.more(); ++count) {
    const json r = request(in);
    if (r.is_discarded()) continue;
    const std::uint64_t before = engine->revision();
    json reply;
    try {
      reply = engine->request(r);
    } catch (const json::exception&) {
      if (engine->revision() != before) std::abort();
      continue;
    } catch (const std::exception& e) {
      if (!kErrorTexts.count(e.what()) || engine->revision() != before) std::abort();
      continue;
    }
    // Strict UTF-8: throws (and so ends the run as a finding) on anything invalid.
    (void)reply.dump(-1, ' ', false, json::error_handler_t::strict);
    if (takesSnapshot(r)) {
      if (engine->revision() != before + 1 || reply.at("revision") != engine->revision()) std::abort();
      if (!reply.at("handled").is_boolean() || reply.at("candidates").size() > 9) std::abort();
    } else if (engine->revision() != before) {
      std::abort();
    }
    if (reply.contains("candidates") && reply.at("candidates").size() > 9) std::abort();
  }
  return 0;
}
