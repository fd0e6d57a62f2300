// The composition snapshot and the librime reads shared by the request code.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <rime_api.h>

#include "base/utf8.h"
#include "engine/engine.h"
#include "engine_internal.h"

namespace orvane {

using nlohmann::json;

namespace {

const char* orEmpty(const char* text) { return text ? text : ""; }

}  // namespace

namespace detail {

std::string Call::rawInput() const {
  const char* input = api->get_input(session);
  return input ? std::string(input) : std::string();
}

std::size_t Call::caretPosition() const { return api->get_caret_pos(session); }

bool Call::optionOn(const char* name) const { return api->get_option(session, name) != False; }

void Call::setOptionIfDifferent(const char* name, bool value) const {
  if (optionOn(name) != value) api->set_option(session, name, value ? True : False);
}

std::string Call::currentSchema() const {
  char buffer[128] = {};
  if (!api->get_current_schema(session, buffer, sizeof buffer)) return {};
  buffer[sizeof buffer - 1] = '\0';
  return buffer;
}

void checkRevision(const Call& call, const json& request, bool required) {
  const auto it = request.find("revision");
  if (it == request.end()) {
    if (required) (void)request.at("revision");  // the JSON library's missing-key error
    return;
  }
  if (numberOf<std::uint64_t>(*it) != call.revision) throw std::runtime_error("STALE_COMPOSITION");
}

json snapshot(const Call& call, std::uint64_t revision) {
  const rime_api_t* api = call.api;
  const std::uint64_t session = call.session;
  // Members are placed straight into the object: every key builds one, and an initializer list
  // would build each member twice over.
  json result(json::value_t::object);
  json::object_t& members = result.get_ref<json::object_t&>();
  members.emplace("revision", revision);
  const char* input = api->get_input(session);
  members.emplace("input", orEmpty(input));
  members.emplace("inputCaret", static_cast<std::uint64_t>(api->get_caret_pos(session)));
  members.emplace("learningEnabled", !call.optionOn("incognito_mode"));

  RimeCommit commit{};
  RIME_STRUCT_INIT(RimeCommit, commit);
  if (api->get_commit(session, &commit)) {
    members.emplace("commit", orEmpty(commit.text));
    api->free_commit(&commit);
  } else {
    members.emplace("commit", "");
  }

  json candidates(json::value_t::array);
  RimeContext context{};
  RIME_STRUCT_INIT(RimeContext, context);
  if (api->get_context(session, &context)) {
    const std::string_view preedit = orEmpty(context.composition.preedit);
    members.emplace("preedit", preedit);
    const std::size_t cursor = static_cast<std::size_t>(
        std::clamp<long long>(context.composition.cursor_pos, 0, static_cast<long long>(preedit.size())));
    members.emplace("caret", nivola::utf8::utf16Length(preedit.substr(0, cursor)).value_or(0));

    const RimeMenu& menu = context.menu;
    members.emplace("page", menu.page_no);
    members.emplace("pageSize", menu.page_size > 0 ? menu.page_size : 5);
    members.emplace("isLastPage", menu.is_last_page || menu.num_candidates <= 0);
    members.emplace("highlightedIndex", std::max(menu.highlighted_candidate_index, 0));
    const int shown = std::min(std::max(menu.num_candidates, 0), static_cast<int>(detail::kMaxVisibleCandidates));
    json::array_t& list = candidates.get_ref<json::array_t&>();
    list.reserve(static_cast<std::size_t>(shown));
    for (int i = 0; i < shown; ++i) {
      json& candidate = list.emplace_back(json::value_t::object);
      json::object_t& fields = candidate.get_ref<json::object_t&>();
      fields.emplace("index", i);
      fields.emplace("text", orEmpty(menu.candidates[i].text));
      fields.emplace("comment", orEmpty(menu.candidates[i].comment));
    }
    api->free_context(&context);
  } else {
    members.emplace("preedit", "");
    members.emplace("page", 0);
    members.emplace("pageSize", 5);
    members.emplace("isLastPage", true);
    members.emplace("highlightedIndex", 0);
  }
  members.emplace("candidates", std::move(candidates));
  return result;
}

std::string englishLiteralCandidate(const Call& call) {
  std::string input = call.rawInput();
  if (input.empty()) return {};
  static constexpr std::string_view kEnglishSchema = "orvane_english_words";
  const std::string schema = call.currentSchema();
  if (schema.compare(0, kEnglishSchema.size(), kEnglishSchema) != 0) return {};
  RimeContext context{};
  RIME_STRUCT_INIT(RimeContext, context);
  if (call.api->get_context(call.session, &context)) {
    const bool hasCandidates = context.menu.num_candidates > 0;
    call.api->free_context(&context);
    if (hasCandidates) return {};
  }
  return input;
}

}  // namespace detail

detail::Call Engine::call(const Session& session, int punctuation) const {
  return {api_, session.id_, session.revision_, punctuation < 0 ? chinesePunctuation_ : punctuation != 0};
}

json Engine::snapshot() {
  ++own_.revision_;
  return detail::snapshot(call(own_, -1), own_.revision_);
}

std::string Engine::englishLiteralCandidate() const { return detail::englishLiteralCandidate(call(own_, -1)); }

}  // namespace orvane
