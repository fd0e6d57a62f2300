#pragma once
// The facade over librime through which the system types Chinese: one current session, the
// composition revision and the engine-side preferences. Not safe for concurrent use.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/fd.h"

struct rime_api_t;

namespace orvane {

// Start-up found the user data held by another live engine and changed nothing there.
class UserDataInUse : public std::runtime_error {
 public:
  UserDataInUse() : std::runtime_error("User data is in use by another engine") {}
};

class Engine {
 public:
  Engine() = default;
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Start-up: takes the user data root for this engine, deploys the prebuilt data, starts
  // librime, waits for maintenance, checks the dictionaries and opens the session on the main
  // schema. Throws on failure; "User data is in use by another engine" when another live engine
  // still holds the root after a short wait (nothing there is touched then).
  void initialize(const std::filesystem::path& applicationDataRoot, const std::filesystem::path& userDataRoot);
  // A new librime session on the main schema; the caller keeps the id.
  std::uint64_t openSession();

  // One request of the engine protocol; throws a fixed English text on failure.
  nlohmann::json request(const nlohmann::json& request);

  // One request on a caller's own session: lends the engine the caller's librime session,
  // revision and punctuation choice (-1 follows the preferences) for this request only, then
  // restores its own, also when the request throws. Defined by the input method, the only
  // program that serves several sessions.
  nlohmann::json forSession(std::uint64_t callerSession, std::uint64_t& callerRevision, const nlohmann::json& request,
                            int punctuation);

  // Preferences.
  void configure(const nlohmann::json& preferences);
  void applyPreferences(bool english);

  // The composition snapshot of the current session (increments `revision`).
  nlohmann::json snapshot();
  // The literal English word offered first while the English schema composes, or empty.
  std::string englishLiteralCandidate() const;

  // True when all four dictionary tables exist in buildDirectory.
  static bool deployedDictionariesPresent(const std::filesystem::path& buildDirectory);

  // Record fields, in order. Callers that serve several compositions swap `session` and
  // `revision` (and may set `chinesePunctuation`) around each request.
  const rime_api_t* api = nullptr;
  std::uint64_t session = 0;
  std::uint64_t revision = 0;
  bool initialized = false;
  std::int32_t candidateCount = 5;
  bool chinesePunctuation = true;
  bool pageKeys = true;
  bool systemLearning = false;

 private:
  void teardown();

  // The user data root, held from start-up until librime is finalized.
  nivola::UniqueFd userDataHold_;
};

}  // namespace orvane
