// The composition snapshot and the librime reads shared by the request code.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <rime_api.h>

#include "engine/engine.h"
#include "engine_internal.h"

namespace orvane {

using nlohmann::json;

namespace {

// Number of UTF-16 code units in text, or nothing when text is not valid UTF-8.
std::optional<std::size_t> utf16Length(std::string_view text) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t length;
    char32_t cp;
    if (b0 < 0x80) {
      length = 1;
      cp = b0;
    } else if (b0 >= 0xc2 && b0 <= 0xdf) {
      length = 2;
      cp = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      length = 3;
      cp = b0 & 0x0f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      length = 4;
      cp = b0 & 0x07;
    } else {
      return std::nullopt;
    }
    if (text.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return std::nullopt;
    }
    units += cp >= 0x10000 ? 2 : 1;
    i += length;
  }
  return units;
}

const char* orEmpty(const char* text) { return text ? text : ""; }

}  // namespace

namespace detail {

std::string rawInput(const Engine& engine) {
  const char* input = engine.api->get_input(engine.session);
  return input ? std::string(input) : std::string();
}

std::size_t caretPosition(const Engine& engine) { return engine.api->get_caret_pos(engine.session); }

bool optionOn(const Engine& engine, const char* name) {
  return engine.api->get_option(engine.session, name) != False;
}

void setOptionIfDifferent(const Engine& engine, const char* name, bool value) {
  if (optionOn(engine, name) != value) engine.api->set_option(engine.session, name, value ? True : False);
}

std::string currentSchema(const Engine& engine) {
  char buffer[128] = {};
  if (!engine.api->get_current_schema(engine.session, buffer, sizeof buffer)) return {};
  buffer[sizeof buffer - 1] = '\0';
  return buffer;
}

void checkRevision(const Engine& engine, const json& request, bool required) {
  const auto it = request.find("revision");
  if (it == request.end()) {
    if (required) (void)request.at("revision");  // the JSON library's missing-key error
    return;
  }
  if (numberOf<std::uint64_t>(*it) != engine.revision) throw std::runtime_error("STALE_COMPOSITION");
}

}  // namespace detail

json Engine::snapshot() {
  ++revision;
  json result = {
      {"revision", revision},
      {"input", ""},
      {"preedit", ""},
      {"commit", ""},
      {"candidates", json::array()},
      {"page", 0},
      {"pageSize", 5},
      {"isLastPage", true},
      {"highlightedIndex", 0},
  };
  if (const char* input = api->get_input(session)) result["input"] = input;
  result["inputCaret"] = static_cast<std::uint64_t>(api->get_caret_pos(session));
  result["learningEnabled"] = !detail::optionOn(*this, "incognito_mode");

  RimeCommit commit{};
  RIME_STRUCT_INIT(RimeCommit, commit);
  if (api->get_commit(session, &commit)) {
    result["commit"] = orEmpty(commit.text);
    api->free_commit(&commit);
  }

  RimeContext context{};
  RIME_STRUCT_INIT(RimeContext, context);
  if (api->get_context(session, &context)) {
    const std::string_view preedit = orEmpty(context.composition.preedit);
    result["preedit"] = preedit;
    const std::size_t cursor = static_cast<std::size_t>(
        std::clamp<long long>(context.composition.cursor_pos, 0, static_cast<long long>(preedit.size())));
    result["caret"] = utf16Length(preedit.substr(0, cursor)).value_or(0);

    const RimeMenu& menu = context.menu;
    result["page"] = menu.page_no;
    result["pageSize"] = menu.page_size > 0 ? menu.page_size : 5;
    result["isLastPage"] = menu.is_last_page || menu.num_candidates <= 0;
    result["highlightedIndex"] = std::max(menu.highlighted_candidate_index, 0);
    json& candidates = result["candidates"];
    const int shown = std::min(std::max(menu.num_candidates, 0), static_cast<int>(detail::kMaxVisibleCandidates));
    for (int i = 0; i < shown; ++i) {
      candidates.push_back({{"index", i},
                            {"text", orEmpty(menu.candidates[i].text)},
                            {"comment", orEmpty(menu.candidates[i].comment)}});
    }
    api->free_context(&context);
  }
  return result;
}

std::string Engine::englishLiteralCandidate() const {
  std::string input = detail::rawInput(*this);
  if (input.empty()) return {};
  static constexpr std::string_view kEnglishSchema = "orvane_english_words";
  const std::string schema = detail::currentSchema(*this);
  if (schema.compare(0, kEnglishSchema.size(), kEnglishSchema) != 0) return {};
  RimeContext context{};
  RIME_STRUCT_INIT(RimeContext, context);
  if (api->get_context(session, &context)) {
    const bool hasCandidates = context.menu.num_candidates > 0;
    api->free_context(&context);
    if (hasCandidates) return {};
  }
  return input;
}

}  // namespace orvane
