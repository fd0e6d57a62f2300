// Engine start-up: user folders, deployment of the prebuilt data, librime start-up and
// maintenance, the dictionary check, sessions and teardown.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <rime_api.h>

#include "base/fd.h"
#include "base/io.h"
#include "base/json.h"
#include "engine/engine.h"
#include "engine/module_list.h"

namespace orvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::array<const char*, 4> kDictionaryTables = {"luna_pinyin.table.bin", "orvane_english.table.bin",
                                                          "orvane_phrases.table.bin", "orvane_english_words.table.bin"};

constexpr const char* kMainSchema = "orvane";
constexpr const char* kRevisionFile = "orvane-data-version";

// How long a start waits for another engine to let go of the user data: a restart may overlap
// the old process's end.
constexpr auto kUserDataWait = std::chrono::seconds(5);
constexpr auto kUserDataPoll = std::chrono::milliseconds(50);

// Holds the user data root for this engine until the descriptor closes. librime takes a user
// dictionary that another process has open for damaged, "repairs" it and moves the live copy's
// files aside, so a second engine must never get as far as librime on the same folder. The lock
// is on a file of the user's own inside it (0600): every name of the folder leads to it, and no
// one else can open it to hold the lock, as anyone who may read the folder could hold the
// folder's own.
nivola::UniqueFd holdUserData(int folder, const fs::path& root) {
  const fs::path path = root / "orvane-engine.lock";
  nivola::UniqueFd lock(
      ::openat(folder, "orvane-engine.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  if (!lock || ::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      ((st.st_mode & 077) != 0 && ::fchmod(lock.get(), 0600) != 0)) {
    throw fs::filesystem_error("cannot lock the user data", path,
                               std::error_code(lock ? EPERM : errno, std::generic_category()));
  }
  const auto deadline = std::chrono::steady_clock::now() + kUserDataWait;
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      throw fs::filesystem_error("cannot lock the user data", path, std::error_code(errno, std::generic_category()));
    }
    if (std::chrono::steady_clock::now() >= deadline) throw UserDataInUse();
    std::this_thread::sleep_for(kUserDataPoll);
  }
  return lock;
}

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Opens the user data root, made 0700 when missing. One that is not ours, or that any account
// may write in, is refused: whatever was put there (a link under one of our names, a folder
// librime writes into) would take the engine's writes, and the mode set later does not take it
// out again. One only its group may write in is made private below, as before: under a umask of
// 002 the group is the user's own.
nivola::UniqueFd openUserData(const fs::path& root) {
  fs::path leaf = root;
  if (!leaf.has_filename()) leaf = leaf.parent_path();
  if (!leaf.empty() && ::mkdir(leaf.c_str(), 0700) != 0 && errno == ENOENT) {
    fs::create_directories(leaf.parent_path());
    if (::mkdir(leaf.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create the user data", root, errno);
  }
  nivola::UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!folder || ::fstat(folder.get(), &st) != 0) fail("cannot open the user data", root, errno);
  if (st.st_uid != ::geteuid() || (st.st_mode & S_IWOTH) != 0) {
    fail("the user data is open to others", root, EPERM);
  }
  return folder;
}

// A new file in `folder` for a replacement: `stem` + ".tmp" when that name is free, otherwise
// with a random part added. Never opened through or over anything already there. Returns the
// descriptor and the name.
std::pair<nivola::UniqueFd, std::string> createTemporary(int folder, const std::string& stem, mode_t mode,
                                                         const fs::path& where) {
  std::string name = stem + ".tmp";
  for (int attempt = 0;; ++attempt) {
    nivola::UniqueFd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file) return {std::move(file), name};
    if (errno != EEXIST || attempt == 8) fail("cannot create a temporary file", where / name, errno);
    std::array<unsigned char, 6> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
      fail("cannot create a temporary file", where / name, errno);
    }
    name = stem + ".";
    for (const unsigned char byte : random) {
      constexpr const char* kHex = "0123456789abcdef";
      name += kHex[byte >> 4];
      name += kHex[byte & 15];
    }
    name += ".tmp";
  }
}

// Writes `file` (made by createTemporary as `name` in `folder`) with what `fill` gives, then puts
// it in place of `destination`. A failed one is removed: it is ours, just made.
template <typename Fill>
void replaceWith(int folder, nivola::UniqueFd file, const std::string& name, const std::string& destination,
                 const fs::path& where, Fill fill) {
  int error = fill(file.get());
  if (::close(file.release()) != 0 && error == 0) error = errno;
  if (error == 0 && ::renameat(folder, name.c_str(), folder, destination.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlinkat(folder, name.c_str(), 0);
    fail("cannot replace a file", where / destination, error);
  }
}

// Whether a file can be created in `folder` now (an unnamed one, gone when closed).
bool acceptsNewFiles(const fs::path& folder) {
  const nivola::UniqueFd file(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (file) return true;
  // A file system without unnamed files: the permissions decide.
  if (errno == EOPNOTSUPP || errno == EISDIR) return ::access(folder.c_str(), W_OK | X_OK) == 0;
  return false;
}

bool entryExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The string "dataRevision" of the manifest, or empty for any defect.
std::string readDataRevision(const fs::path& manifest) {
  std::ifstream in(manifest, std::ios::binary);
  if (!in) return {};
  json value;
  try {
    // The parser reads the file buffer directly, so a failed read (a folder, an I/O error)
    // arrives as an exception rather than as a parse error.
    value = json::parse(in, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return {};
  }
  const std::string* revision = nivola::json::stringMember(value, "dataRevision");
  return revision ? *revision : std::string();
}

// The first whitespace-delimited word of the deployed-revision file, or empty.
std::string readDeployedRevision(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string word;
  if (in) in >> word;
  return word;
}

// Copies the prebuilt files one level deep: compiled tables (".bin") always, anything else only
// when absent. Each copy goes through a new temporary name carrying our pid, so two processes
// deploying into the same folder never write the same file.
void copyPrebuilt(const fs::path& source, int userData, const fs::path& target) {
  if (::mkdirat(userData, target.filename().c_str(), 0777) != 0 && errno != EEXIST) {
    fail("cannot create the deployed data folder", target, errno);
  }
  const nivola::UniqueFd folder(
      ::openat(userData, target.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) fail("cannot open the deployed data folder", target, errno);
  const std::string pid = std::to_string(::getpid());
  for (const fs::directory_entry& entry : fs::directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;  // follows links; folders are not copied
    const std::string name = entry.path().filename().string();
    // A link that leads nowhere does not count as an existing file; the copy replaces it.
    struct stat existing {};
    if (entry.path().extension() != ".bin" && ::fstatat(folder.get(), name.c_str(), &existing, 0) == 0) continue;
    const nivola::UniqueFd input(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!input || ::fstat(input.get(), &st) != 0) fail("cannot read a prebuilt file", entry.path(), errno);
    auto [file, temporary] = createTemporary(folder.get(), name + "." + pid, st.st_mode & 0777, target);
    replaceWith(folder.get(), std::move(file), temporary, name, target, [&](int out) {
      std::array<char, 64 * 1024> buffer{};
      for (;;) {
        const ssize_t got = nivola::io::readSome(input.get(), buffer.data(), buffer.size());
        if (got < 0) return errno;
        if (got == 0) return 0;
        if (!nivola::io::writeAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return errno;
      }
    });
  }
}

void writeDeployedRevision(int userData, const fs::path& userDataRoot, const std::string& revision) {
  auto [file, temporary] = createTemporary(userData, kRevisionFile, 0666, userDataRoot);
  replaceWith(userData, std::move(file), temporary, kRevisionFile, userDataRoot,
              [&](int out) { return nivola::io::writeAll(out, revision) ? 0 : errno; });
}

}  // namespace

Engine::Session::Session(Session&& other) noexcept
    : librime_(std::move(other.librime_)), id_(std::exchange(other.id_, 0)), revision_(other.revision_) {}

Engine::Session& Engine::Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    close();
    librime_ = std::move(other.librime_);
    id_ = std::exchange(other.id_, 0);
    revision_ = other.revision_;
  }
  return *this;
}

Engine::Session::~Session() { close(); }

void Engine::Session::close() noexcept {
  if (id_ == 0) return;
  if (const auto api = librime_.lock()) api->destroy_session(id_);
  id_ = 0;
  librime_.reset();
}

Engine::~Engine() { teardown(); }

void Engine::teardown() {
  own_.close();
  // Sessions still held elsewhere end with librime; none may reach it after this.
  librime_.reset();
  if (initialized_) {
    api_->finalize();
    initialized_ = false;
  }
  // Only once librime has closed the user dictionaries.
  userDataHold_.reset();
}

bool Engine::deployedDictionariesPresent(const fs::path& buildDirectory) {
  for (const char* table : kDictionaryTables) {
    if (!entryExists(buildDirectory / table)) return false;
  }
  return true;
}

void Engine::initialize(const fs::path& applicationDataRoot, const fs::path& userDataRoot) {
  // Before anything in the folder is read or written (a missing one is made first, to be held).
  const nivola::UniqueFd userData = openUserData(userDataRoot);
  userDataHold_ = holdUserData(userData.get(), userDataRoot);
  (void)::fchmod(userData.get(), 0700);  // a failure is ignored
  const fs::path logs = userDataRoot / "logs";
  fs::create_directories(logs);

  const std::string dataRevision = readDataRevision(applicationDataRoot / "manifest.json");
  // What the revision file holds now; `deployedRevision` may later take the data revision.
  const std::string recordedRevision = readDeployedRevision(userDataRoot / kRevisionFile);
  const bool revisionFileExisted = entryExists(userDataRoot / kRevisionFile);
  std::string deployedRevision = recordedRevision;

  const fs::path source = applicationDataRoot / "data" / "build";
  const fs::path target = userDataRoot / "build";
  bool complete = deployedDictionariesPresent(target);
  const bool fresh = !entryExists(target / kDictionaryTables[0]) && deployedRevision.empty();

  const bool copyNeeded = !complete || (!dataRevision.empty() && dataRevision != deployedRevision);
  std::error_code sourceError;
  if (copyNeeded && fs::is_directory(source, sourceError)) {
    copyPrebuilt(source, userData.get(), target);
    complete = deployedDictionariesPresent(target);
    // Freshly copied prebuilt data counts as deployed: maintenance only needs a quick check.
    if (complete && fresh) deployedRevision = dataRevision;
  }

  requireOwnModules();
  api_ = rime_get_api();
  // Not an owner: only its expiry matters to the sessions.
  librime_ = std::shared_ptr<const rime_api_t>(api_, [](const rime_api_t*) {});
  const std::string sharedDataDir = (applicationDataRoot / "data").string();
  const std::string userDataDir = userDataRoot.string();
  const std::string logDir = logs.string();
  RimeTraits traits = rimeTraits(sharedDataDir.c_str(), userDataDir.c_str(), logDir.c_str());
  // librime starts glog on every setup and glog takes one start per process: a later engine in
  // the same process (tests, benchmarks) starts it afresh.
  if (google::IsGoogleLoggingInitialized()) google::ShutdownGoogleLogging();
  api_->setup(&traits);
  // The engine logs to its files only: a host's standard streams belong to the host. librime's
  // setup turns glog's copy of every message to standard error on, glog copies errors there by
  // default, and its GLOG_* variables can send every message to either stream, mail it through a
  // program (which complains on standard error) or link the files from another folder; all are
  // turned off once setup has run. The mail settings are known to glog's flag registry only.
  FLAGS_alsologtostderr = false;
  FLAGS_stderrthreshold = google::NUM_SEVERITIES;
  FLAGS_logtostderr = false;
  FLAGS_logtostdout = false;
  FLAGS_log_link.clear();
  gflags::SetCommandLineOption("alsologtoemail", "");
  gflags::SetCommandLineOption("logemaillevel", "999");
  if (!acceptsNewFiles(logs)) {
    // glog complains on standard error about every log file it cannot create; log to no file.
    for (int severity = 0; severity < google::NUM_SEVERITIES; ++severity) google::SetLogDestination(severity, "");
  }
  api_->initialize(&traits);
  initialized_ = true;

  const bool fullCheck = dataRevision.empty() || deployedRevision != dataRevision || !complete;
  if (api_->start_maintenance(fullCheck ? True : False)) api_->join_maintenance_thread();

  if (!deployedDictionariesPresent(target)) {
    throw std::runtime_error("Input dictionaries were not deployed");
  }

  own_ = openSession();

  if (!dataRevision.empty() && (!revisionFileExisted || recordedRevision != dataRevision)) {
    writeDeployedRevision(userData.get(), userDataRoot, dataRevision);
  }
}

Engine::Session Engine::openSession() {
  const RimeSessionId id = api_->create_session();
  if (id == 0) throw std::runtime_error("Session unavailable");
  Session session(librime_, id);
  if (!api_->select_schema(id, kMainSchema)) throw std::runtime_error("Session unavailable");
  if (api_->get_option(id, "ascii_mode")) api_->set_option(id, "ascii_mode", False);
  if (!api_->get_option(id, "incognito_mode")) api_->set_option(id, "incognito_mode", True);
  return session;
}

}  // namespace orvane
