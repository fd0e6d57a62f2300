// Engine-side preferences: page size, punctuation, page keys and learning, and the schema
// that follows them while nothing is composed.

#include <stdexcept>
#include <string>

#include <rime_api.h>

#include "base/json.h"
#include "engine/engine.h"
#include "engine_internal.h"

namespace orvane {

using nlohmann::json;

using nivola::json::member;

void Engine::configure(const json& preferences) {
  if (!preferences.is_object()) {
    throw json::type_error::create(302, std::string("type must be object, but is ") + preferences.type_name(),
                                   &preferences);
  }
  // The two restricted values are checked before anything is stored.
  std::int32_t count = 5;
  if (const json* value = member(preferences, "candidateCount")) {
    // Read wide so that a value like 2^32 + 5 is not taken for 5.
    const auto wide = detail::integerOf<std::int64_t>(*value);
    if (wide != 5 && wide != 7 && wide != 9) throw std::runtime_error("Invalid candidate count");
    count = static_cast<std::int32_t>(wide);
  }
  std::string punctuation = "chinese";
  if (const json* value = member(preferences, "punctuation")) punctuation = value->get<std::string>();
  if (punctuation != "chinese" && punctuation != "english") throw std::runtime_error("Invalid punctuation");

  candidateCount_ = count;
  chinesePunctuation_ = punctuation == "chinese";
  const json* value = member(preferences, "pageKeys");
  pageKeys_ = value ? value->get<bool>() : true;
  value = member(preferences, "systemLearning");
  systemLearning_ = value ? value->get<bool>() : false;
  // Only the input method uses these; their types are still checked here.
  if ((value = member(preferences, "defaultMode"))) (void)value->get<std::string>();
  if ((value = member(preferences, "shiftSwitch"))) (void)value->get<bool>();
  if ((value = member(preferences, "statusBar"))) (void)value->get<bool>();
}

void Engine::applyPreferences(bool english) { applyPreferences(call(own_, -1), english); }

void Engine::applyPreferences(const detail::Call& call, bool english) {
  // A composition in progress keeps its schema and punctuation until it ends.
  if (!call.rawInput().empty()) return;
  call.setOptionIfDifferent("ascii_punct", !call.chinesePunctuation);

  std::string wanted = english ? "orvane_english_words" : "orvane";
  if (candidateCount_ != 5) wanted += "_" + std::to_string(candidateCount_);
  if (call.currentSchema() == wanted) return;

  const bool incognito = call.optionOn("incognito_mode");
  if (!api_->select_schema(call.session, wanted.c_str())) throw std::runtime_error("Schema unavailable");
  call.setOptionIfDifferent("ascii_mode", false);
  call.setOptionIfDifferent("incognito_mode", incognito);
  call.setOptionIfDifferent("ascii_punct", !call.chinesePunctuation);
}

}  // namespace orvane
