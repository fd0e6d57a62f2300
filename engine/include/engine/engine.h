#pragma once
// The facade over librime through which the system types Chinese: its own session, the sessions
// it opens for callers that serve several compositions, and the engine-side preferences shared by
// them all. Not safe for concurrent use.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/fd.h"

struct rime_api_t;

namespace orvane {

// Start-up found the user data held by another live engine and changed nothing there.
class UserDataInUse : public std::runtime_error {
 public:
  UserDataInUse() : std::runtime_error("User data is in use by another engine") {}
};

namespace detail {
struct Call;
}

class Engine {
 public:
  // One composition on a librime session of its own, with its revision. The engine opens it,
  // answers requests on it and closes it when the object goes; one that outlives the engine
  // leaves librime alone (its finalize ended the session). Move-only.
  class Session {
   public:
    Session() = default;
    Session(Session&& other) noexcept;
    Session& operator=(Session&& other) noexcept;
    ~Session();

    // librime's id of the session; 0 for none.
    std::uint64_t id() const { return id_; }
    // The revision of the last snapshot taken on this session.
    std::uint64_t revision() const { return revision_; }

   private:
    friend class Engine;
    Session(std::weak_ptr<const rime_api_t> librime, std::uint64_t id) : librime_(std::move(librime)), id_(id) {}
    void close() noexcept;

    // librime's table while librime runs; expired once the engine finalized it.
    std::weak_ptr<const rime_api_t> librime_;
    std::uint64_t id_ = 0;
    std::uint64_t revision_ = 0;
  };

  Engine() = default;
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Start-up: takes the user data root for this engine, deploys the prebuilt data, starts
  // librime, waits for maintenance, checks the dictionaries and opens the engine's own session
  // on the main schema. Throws on failure; "User data is in use by another engine" when another
  // live engine still holds the root after a short wait (nothing there is touched then).
  void initialize(const std::filesystem::path& applicationDataRoot, const std::filesystem::path& userDataRoot);
  // A new session on the main schema, learning off.
  Session openSession();

  // One request of the engine protocol on the engine's own session; throws a fixed English
  // text on failure.
  nlohmann::json request(const nlohmann::json& request);
  // The same on a caller's session, with its punctuation choice for this request only (-1
  // follows the preferences). The session keeps the revision of its last snapshot; a failed
  // request leaves it as it was.
  nlohmann::json request(Session& session, const nlohmann::json& request, int punctuation = -1);

  // Preferences: "configure" validates and stores them; applying makes the own session follow
  // them while nothing is composed.
  void configure(const nlohmann::json& preferences);
  void applyPreferences(bool english);
  // The stored preferences, shared by every session of this engine.
  std::int32_t candidateCount() const { return candidateCount_; }
  bool chinesePunctuation() const { return chinesePunctuation_; }
  bool pageKeys() const { return pageKeys_; }
  bool systemLearning() const { return systemLearning_; }

  // The composition snapshot of the engine's own session (increments its revision).
  nlohmann::json snapshot();
  // The literal English word offered first while the English schema composes, or empty.
  std::string englishLiteralCandidate() const;

  // The engine's own session, the one plain requests act on.
  const Session& session() const { return own_; }
  std::uint64_t revision() const { return own_.revision_; }

  // True when all four dictionary tables exist in buildDirectory.
  static bool deployedDictionariesPresent(const std::filesystem::path& buildDirectory);

  // librime runs for this engine (start-up got that far and it is not finalized).
  bool initialized() const { return initialized_; }

 private:
  void teardown();
  // The request on the given session, with the punctuation choice of the request (-1 follows
  // the preferences).
  nlohmann::json answer(Session& session, const nlohmann::json& request, int punctuation);
  // What a request acts on: librime's table, the session and the punctuation in effect.
  detail::Call call(const Session& session, int punctuation) const;
  void applyPreferences(const detail::Call& call, bool english);

  bool initialized_ = false;
  std::int32_t candidateCount_ = 5;
  bool chinesePunctuation_ = true;
  bool pageKeys_ = true;
  bool systemLearning_ = false;

  const rime_api_t* api_ = nullptr;
  // Handed to sessions as their sign that librime still runs; reset before it is finalized.
  std::shared_ptr<const rime_api_t> librime_;
  Session own_;

  // The user data root, held from start-up until librime is finalized.
  nivola::UniqueFd userDataHold_;
};

}  // namespace orvane
