// The engine request protocol: method dispatch, revision check and the per-method actions.

#include <algorithm>
#include <stdexcept>
#include <string>

#include <rime_api.h>

#include "engine/engine.h"
#include "engine_internal.h"

namespace orvane {

using nlohmann::json;

namespace {

json candidateRange(const detail::Call& call, const json& request) {
  detail::checkRevision(call, request, true);
  RimeContext context{};
  RIME_STRUCT_INIT(RimeContext, context);
  if (!call.api->get_context(call.session, &context)) throw std::runtime_error("No composition");
  const int page = context.menu.page_no;
  const int pageSize = std::max(context.menu.page_size, 1);
  call.api->free_context(&context);

  const auto requested = detail::integerOf<std::int32_t>(request.at("offset"));
  const std::uint64_t offset =
      requested == -1 ? static_cast<std::uint64_t>(pageSize) * static_cast<std::uint64_t>(std::max(page, 0))
                      : static_cast<std::uint32_t>(requested);
  if (offset > detail::kMaxCandidateIndex) throw std::runtime_error("Invalid candidate offset");

  json reply = {
      {"revision", call.revision},
      {"handled", true},
      {"input", call.rawInput()},
      {"inputCaret", static_cast<std::uint64_t>(call.caretPosition())},
      {"learningEnabled", !call.optionOn("incognito_mode")},
      {"preedit", ""},
      {"commit", ""},
      {"page", page},
      {"pageSize", 9},
      {"highlightedIndex", 0},
      {"candidates", json::array()},
      {"isLastPage", true},
      {"offset", offset},
  };
  json& candidates = reply["candidates"];
  RimeCandidateListIterator iterator = {};
  if (call.api->candidate_list_from_index(call.session, &iterator, static_cast<int>(offset))) {
    while (call.api->candidate_list_next(&iterator)) {
      if (candidates.size() == detail::kMaxVisibleCandidates) {
        reply["isLastPage"] = false;
        break;
      }
      const char* text = iterator.candidate.text;
      candidates.push_back({{"index", candidates.size()}, {"text", text ? text : ""}, {"comment", ""}});
    }
    call.api->candidate_list_end(&iterator);
  }
  if (offset == 0 && candidates.empty()) {
    const std::string literal = detail::englishLiteralCandidate(call);
    if (!literal.empty()) candidates.push_back({{"index", 0}, {"text", literal}, {"comment", ""}});
  }
  return reply;
}

// Returns "handled"; a successful selection that commits through the engine leaves the own
// commit empty.
bool selectCandidate(const detail::Call& call, const json& request, bool absolute, std::string& ownCommit) {
  detail::checkRevision(call, request, true);
  bool taken = false;
  bool indexZero = false;
  if (absolute) {
    const auto index = detail::integerOf<std::uint32_t>(request.at("index"));
    indexZero = index == 0;
    if (index <= detail::kMaxCandidateIndex) taken = call.api->select_candidate(call.session, index);
  } else {
    const auto index = detail::integerOf<std::int32_t>(request.at("index"));
    indexZero = index == 0;
    if (index >= 0 && index < static_cast<std::int32_t>(detail::kMaxVisibleCandidates)) {
      taken = call.api->select_candidate_on_current_page(call.session, static_cast<std::size_t>(index));
    }
  }
  if (taken) return true;
  if (indexZero) ownCommit = detail::englishLiteralCandidate(call);
  if (ownCommit.empty()) throw std::runtime_error("Invalid candidate");
  call.api->clear_composition(call.session);
  return true;
}

bool compose(const detail::Call& call, const json& request) {
  const auto& input = request.at("input").get_ref<const std::string&>();
  const bool valid = input.size() <= detail::kInputCap && std::all_of(input.begin(), input.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || c == '\'';
                     });
  if (!valid) throw std::runtime_error("Invalid pinyin input");
  call.api->clear_composition(call.session);
  for (const char c : input) call.api->process_key(call.session, static_cast<unsigned char>(c), 0);
  std::uint64_t caret = input.size();
  if (const auto it = request.find("caret"); it != request.end()) caret = detail::integerOf<std::uint64_t>(*it);
  if (caret > input.size()) throw std::runtime_error("Invalid input caret");
  call.api->set_caret_pos(call.session, static_cast<std::size_t>(caret));
  return true;
}

}  // namespace

json Engine::request(const json& request) { return answer(own_, request, -1); }

json Engine::request(Session& session, const json& request, int punctuation) {
  // Switching learning off takes effect at once; switching it on waits until nothing is being
  // composed, so a word half typed incognito is not learnt.
  const char* input = api_->get_input(session.id_);
  const bool composing = input && *input;
  if (!(systemLearning_ && composing)) {
    const bool incognito = !systemLearning_;
    if ((api_->get_option(session.id_, "incognito_mode") != False) != incognito) {
      api_->set_option(session.id_, "incognito_mode", incognito ? True : False);
    }
  }
  return answer(session, request, punctuation);
}

json Engine::answer(Session& session, const json& request, int punctuation) {
  const auto& method = request.at("method").get_ref<const std::string&>();
  if (method == "ping") {
    return json{{"protocol", 1}, {"schema", "orvane"}, {"version", api_->get_version()}};
  }
  if (method == "configure") {
    configure(request);
    // Read after storing: a request without a choice of its own follows the new preference.
    applyPreferences(call(session, punctuation), false);
    return json{{"configured", true}};
  }

  const bool english = method == "english-key";
  const detail::Call call = this->call(session, punctuation);
  applyPreferences(call, english);
  std::string ownCommit;
  bool handled = false;
  if (method == "candidate-range") {
    return candidateRange(call, request);
  } else if (method == "key") {
    handled = detail::pinyinKey(*this, call, request, ownCommit);
  } else if (english) {
    handled = detail::englishKey(*this, call, request, ownCommit);
  } else if (method == "compose") {
    handled = compose(call, request);
  } else if (method == "select" || method == "select-absolute") {
    handled = selectCandidate(call, request, method == "select-absolute", ownCommit);
  } else if (method == "page") {
    detail::checkRevision(call, request, true);
    bool backward = false;
    if (const auto it = request.find("backward"); it != request.end()) backward = it->get<bool>();
    api_->process_key(call.session, backward ? detail::kPageUp : detail::kPageDown, 0);
    handled = true;
  } else if (method == "clear") {
    api_->clear_composition(call.session);
    handled = true;
  } else if (method == "learning") {
    api_->clear_composition(call.session);
    const bool enabled = request.at("enabled").get<bool>();
    call.setOptionIfDifferent("incognito_mode", !enabled);
    handled = true;
  } else {
    throw std::runtime_error("Unsupported input method command");
  }

  // The session takes the new revision only with a reply: a failed request leaves it as it was.
  json reply = detail::snapshot(call, call.revision + 1);
  reply["handled"] = handled;
  if (english) {
    const std::string input = reply["input"].get<std::string>();
    if (!input.empty()) {
      if (reply["preedit"].get_ref<const std::string&>().empty()) {
        reply["preedit"] = input;
        reply["caret"] = reply["inputCaret"];
      }
      if (reply["candidates"].empty()) {
        reply["candidates"].push_back({{"index", 0}, {"text", input}, {"comment", ""}});
      }
    }
  }
  if (!ownCommit.empty()) {
    reply["commit"] = reply["commit"].get<std::string>() + ownCommit;
  }
  session.revision_ = call.revision + 1;
  return reply;
}

}  // namespace orvane
