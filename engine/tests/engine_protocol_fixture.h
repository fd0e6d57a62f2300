#pragma once
// One initialized Engine per test process, on the built data, with a fresh user data root
// below the test's temporary HOME. Every test starts from defaults with nothing composed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <rime_api.h>
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "test_support.h"

namespace orvane::testing {

using nlohmann::json;

using nivola::testing::distDirectory;

class SharedEngine : public ::testing::Environment {
 public:
  static Engine& get() {
    if (!engine_) {
      engine_ = std::make_unique<Engine>();
      engine_->initialize(distDirectory(), nivola::testing::testHome() / "user-data");
    }
    return *engine_;
  }
  void TearDown() override { engine_.reset(); }

 private:
  static inline std::unique_ptr<Engine> engine_;
};

inline ::testing::Environment* const kSharedEngineEnvironment = ::testing::AddGlobalTestEnvironment(new SharedEngine);

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_THROW(SharedEngine::get());
    // Back to the state of a fresh engine: defaults, nothing composed, main schema, no learning.
    engine().configure(json::object());
    rime()->clear_composition(session());
    engine().applyPreferences(false);
    rime()->set_option(session(), "incognito_mode", True);
  }

  static Engine& engine() { return SharedEngine::get(); }
  // librime's table (one per process) and the engine's own session, for looking behind a reply.
  static const rime_api_t* rime() { return rime_get_api(); }
  static std::uint64_t session() { return engine().session().id(); }

  static json call(json request) { return engine().request(request); }

  // The error text a request fails with, or "" when it succeeds.
  static std::string errorOf(const json& request) {
    try {
      engine().request(request);
    } catch (const nlohmann::json::exception& e) {
      return std::string("json: ") + e.what();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  static bool failsWithJsonError(const json& request) { return errorOf(request).rfind("json: ", 0) == 0; }

  static json key(std::int32_t code) { return call({{"method", "key"}, {"key", code}}); }
  static json englishKey(std::int32_t code) { return call({{"method", "english-key"}, {"key", code}}); }
  static json englishType(const std::string& letters) {
    json last;
    for (char c : letters) last = englishKey(static_cast<unsigned char>(c));
    return last;
  }
  static json compose(const std::string& input) { return call({{"method", "compose"}, {"input", input}}); }

  static std::string schema() {
    char buffer[128] = {};
    rime()->get_current_schema(session(), buffer, sizeof buffer);
    return buffer;
  }
  static std::string rawInput() {
    const char* input = rime()->get_input(session());
    return input ? input : "";
  }
  static bool option(const char* name) { return rime()->get_option(session(), name) != False; }

  // Every candidate text of the current composition, in order, through librime's own list.
  static std::vector<std::string> allCandidates() {
    std::vector<std::string> texts;
    RimeCandidateListIterator it = {};
    if (rime()->candidate_list_begin(session(), &it)) {
      while (rime()->candidate_list_next(&it)) texts.push_back(it.candidate.text ? it.candidate.text : "");
      rime()->candidate_list_end(&it);
    }
    return texts;
  }

  static std::vector<std::string> texts(const json& reply) {
    std::vector<std::string> out;
    for (const auto& c : reply.at("candidates")) out.push_back(c.at("text"));
    return out;
  }
};

}  // namespace orvane::testing
