// The "logsink" module as a host sees it: looked up through librime after the real engine has
// started (so glog runs with the engine's minimum level and standard-error settings), then
// callbacks registered, removed and fed by glog, from this thread and from others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <rime_api.h>

#include "engine/engine.h"
#include "engine_fixture.h"
#include "logsink/rime_logsink_api.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace orvane::testing;

// One engine per test process: librime sets up once per process.
Engine* gEngine = nullptr;

class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    engine_ = std::make_unique<Engine>();
    engine_->initialize(distDir(), nivola::testing::testHome() / "user");
    gEngine = engine_.get();
  }
  void TearDown() override {
    gEngine = nullptr;
    engine_.reset();
  }

 private:
  std::unique_ptr<Engine> engine_;
};

[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

// A copy of one delivered record, its strings kept.
struct Delivery {
  void* userData;
  int severity;
  std::string message;
  std::string baseFilename;
  std::string fullFilename;
  int line;
  std::int64_t timeMs;
  int gmtOffset;
  std::thread::id thread;
};

// Everything the callbacks saw, from any thread.
struct Journal {
  std::mutex mutex;
  std::vector<Delivery> deliveries;

  std::vector<Delivery> with(const std::string& message) {
    std::lock_guard lock(mutex);
    std::vector<Delivery> found;
    for (const Delivery& d : deliveries)
      if (d.message == message) found.push_back(d);
    return found;
  }
};

Journal* gJournal = nullptr;

void record(void* userData, const rime_logsink_record* r) {
  std::lock_guard lock(gJournal->mutex);
  gJournal->deliveries.push_back(Delivery{userData, r->severity, std::string(r->message, r->message_len),
                                          r->base_filename, r->full_filename, r->line, r->time_ms, r->gmt_offset,
                                          std::this_thread::get_id()});
}

// A second callback, so a test can tell which of two callbacks one key kept.
void recordElsewhere(void* userData, const rime_logsink_record* r) {
  std::lock_guard lock(gJournal->mutex);
  gJournal->deliveries.push_back(Delivery{nullptr, r->severity, std::string(r->message, r->message_len), "", "", 0, 0,
                                          0, std::this_thread::get_id()});
  (void)userData;
}

// Counts deliveries in the user data itself, so a delivery after removal touches its memory.
void count(void* userData, const rime_logsink_record*) { static_cast<std::atomic<int>*>(userData)->fetch_add(1); }

class LogSinkHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(gEngine, nullptr);
    gJournal = &journal_;
    RimeModule* module = rime_get_api()->find_module("logsink");
    ASSERT_NE(module, nullptr);
    ASSERT_NE(module->get_api, nullptr);
    api_ = reinterpret_cast<rime_logsink_api*>(module->get_api());
    ASSERT_NE(api_, nullptr);
  }
  void TearDown() override {
    for (void* key : keys_) api_->remove_sink(key);
    api_->set_stderr_threshold(RIME_LOGSINK_STDERR_NONE);
  }

  // Registers and remembers the key so TearDown removes it.
  Bool add(void* key, rime_logsink_callback callback) {
    keys_.push_back(key);
    return api_->add_sink(key, callback);
  }

  rime_logsink_api* api_ = nullptr;
  Journal journal_;
  std::vector<void*> keys_;
};

TEST_F(LogSinkHost, ModuleAndApiRecordsAreTheAgreedOnes) {
  RimeModule* module = rime_get_api()->find_module("logsink");
  EXPECT_EQ(module->data_size, 36);
  EXPECT_STREQ(module->module_name, "logsink");
  EXPECT_NE(module->initialize, nullptr);
  EXPECT_NE(module->finalize, nullptr);
  EXPECT_EQ(api_->data_size, 28);
  EXPECT_EQ(reinterpret_cast<void*>(module->get_api()), reinterpret_cast<void*>(api_));
}

TEST_F(LogSinkHost, AddAndRemoveReportWhetherTheRegistryChanged) {
  int key = 0;
  int unknown = 0;
  EXPECT_FALSE(add(&key, nullptr));
  EXPECT_FALSE(api_->remove_sink(&key)) << "a null callback was registered";
  EXPECT_TRUE(add(&key, record));
  EXPECT_FALSE(add(&key, recordElsewhere));
  EXPECT_FALSE(api_->remove_sink(&unknown));

  LOG(ERROR) << "duplicate probe";
  const auto seen = journal_.with("duplicate probe");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].userData, &key) << "the second callback replaced the first";

  EXPECT_TRUE(api_->remove_sink(&key));
  EXPECT_FALSE(api_->remove_sink(&key));
  LOG(ERROR) << "removed probe";
  EXPECT_TRUE(journal_.with("removed probe").empty());
}

TEST_F(LogSinkHost, EveryCallbackReceivesEachRecordInAscendingKeyOrder) {
  int keys[2] = {0, 0};
  // The higher key first: delivery order must not follow registration order.
  ASSERT_TRUE(add(&keys[1], record));
  ASSERT_TRUE(add(&keys[0], record));

  LOG(ERROR) << "order probe";
  const auto seen = journal_.with("order probe");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].userData, &keys[0]);
  EXPECT_EQ(seen[1].userData, &keys[1]);
}

TEST_F(LogSinkHost, RecordsCarryTheMessageWholeAndWhereAndWhenItWasLogged) {
  int key = 0;
  ASSERT_TRUE(add(&key, record));
  const std::string withZero("zero\0byte", 9);

  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const int line = __LINE__ + 1;
  LOG(ERROR) << withZero;
  const auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();

  const auto seen = journal_.with(withZero);
  ASSERT_EQ(seen.size(), 1u) << "the message was cut at its zero byte";
  const Delivery& d = seen[0];
  EXPECT_EQ(d.severity, google::GLOG_ERROR);
  EXPECT_EQ(d.baseFilename, "logsink_test.cpp");
  EXPECT_EQ(d.fullFilename, __FILE__);
  EXPECT_EQ(d.line, line);
  EXPECT_GE(d.timeMs, before);
  EXPECT_LE(d.timeMs, after);
  std::tm local{};
  const std::time_t seconds = static_cast<std::time_t>(d.timeMs / 1000);
  ASSERT_NE(localtime_r(&seconds, &local), nullptr);
  EXPECT_EQ(d.gmtOffset, local.tm_gmtoff);
}

// Sets TZ for one scope and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      hadOld_ = true;
      old_ = old;
    }
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

// glog works the offset out as the standard offset plus a whole hour when summer time is on, which
// is wrong where summer time moves the clock by half an hour (Lord Howe Island).
TEST_F(LogSinkHost, GmtOffsetIsTheLocalOffsetWhenSummerTimeIsHalfAnHour) {
  int key = 0;
  ASSERT_TRUE(add(&key, record));
  // Standard time +10:30, summer time +11:00: one of the two rules has summer time today.
  const char* rule = nullptr;
  for (const char* candidate : {"LHST-10:30LHDT-11,M10.1.0,M4.1.0", "LHST-10:30LHDT-11,M3.2.0,M11.1.0"}) {
    ScopedTimeZone probe(candidate);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) && local.tm_isdst > 0 && local.tm_gmtoff == 11 * 3600) {
      rule = candidate;
      break;
    }
  }
  ASSERT_NE(rule, nullptr);
  ScopedTimeZone zone(rule);

  LOG(ERROR) << "offset probe";
  const auto seen = journal_.with("offset probe");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].gmtOffset, 11 * 3600);
}

TEST_F(LogSinkHost, InformationAndWarningsStayBelowTheEngineMinimumLevel) {
  int key = 0;
  ASSERT_TRUE(add(&key, record));
  ASSERT_EQ(FLAGS_minloglevel, google::GLOG_ERROR);

  LOG(INFO) << "level probe";
  LOG(WARNING) << "level probe";
  LOG(ERROR) << "level probe";
  const auto seen = journal_.with("level probe");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].severity, google::GLOG_ERROR);
}

TEST_F(LogSinkHost, StderrThresholdFollowsTheTableAndRefusesOtherValues) {
  // The engine copies nothing to standard error.
  EXPECT_EQ(FLAGS_stderrthreshold, google::NUM_SEVERITIES);

  const struct {
    int threshold;
    int glogThreshold;
  } cases[] = {{1, google::GLOG_INFO},
               {2, google::GLOG_WARNING},
               {3, google::GLOG_ERROR},
               {4, google::GLOG_FATAL},
               {0, google::NUM_SEVERITIES}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    FLAGS_stderrthreshold = -7;
    EXPECT_TRUE(api_->set_stderr_threshold(static_cast<rime_logsink_threshold>(c.threshold)));
    EXPECT_EQ(FLAGS_stderrthreshold, c.glogThreshold);
  }

  for (const int refused : {5, -1}) {
    SCOPED_TRACE(refused);
    ASSERT_TRUE(api_->set_stderr_threshold(RIME_LOGSINK_STDERR_ERROR));
    EXPECT_FALSE(api_->set_stderr_threshold(static_cast<rime_logsink_threshold>(refused)));
    EXPECT_EQ(FLAGS_stderrthreshold, google::GLOG_ERROR);
  }
}

TEST_F(LogSinkHost, StderrThresholdZeroStopsAllCopying) {
  ASSERT_TRUE(api_->set_stderr_threshold(RIME_LOGSINK_STDERR_INFO));
  ::testing::internal::CaptureStderr();
  LOG(ERROR) << "copied probe";
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("copied probe"), std::string::npos);

  ASSERT_TRUE(api_->set_stderr_threshold(RIME_LOGSINK_STDERR_NONE));
  ::testing::internal::CaptureStderr();
  LOG(ERROR) << "silent probe";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Hosts add and remove callbacks on their own threads while librime logs errors from its
// maintenance thread and other threads log too: no delivery may reach a removed callback's
// freed state, and every key ends unregistered.
TEST_F(LogSinkHost, AddAndRemoveOnOtherThreadsWhileLibrimeLogs) {
  // A custom file that is not YAML makes librime's maintenance thread log errors.
  writeFile(nivola::testing::testHome() / "user" / "default.custom.yaml", "patch: [unclosed\n");

  std::atomic<bool> stop{false};
  std::atomic<int> cycles{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        // Freed as soon as it is removed: a late delivery would touch freed memory.
        auto key = std::make_unique<std::atomic<int>>(0);
        if (api_->add_sink(key.get(), count)) {
          std::this_thread::yield();
          EXPECT_TRUE(api_->remove_sink(key.get()));
        }
        cycles.fetch_add(1);
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop) LOG(ERROR) << "thread probe";
    });
  }
  int steady = 0;
  ASSERT_TRUE(add(&steady, record));
  const std::thread::id mainThread = std::this_thread::get_id();
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(rime_get_api()->start_maintenance(True));
    rime_get_api()->join_maintenance_thread();
  }
  while (cycles.load() < 300) std::this_thread::yield();
  stop = true;
  for (auto& thread : threads) thread.join();

  std::lock_guard lock(journal_.mutex);
  bool fromLibrime = false;
  for (const Delivery& d : journal_.deliveries) {
    if (d.userData == &steady && d.fullFilename != __FILE__) {
      fromLibrime = true;
      EXPECT_NE(d.thread, mainThread) << "librime logged on the calling thread, not its maintenance thread";
    }
  }
  EXPECT_TRUE(fromLibrime) << "librime logged no error during maintenance";
}

}  // namespace
}  // namespace orvane
