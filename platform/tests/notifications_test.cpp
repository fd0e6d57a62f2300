#include "platform/notifications.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/unix_socket.h"
#include "build_paths.h"
#include "platform/process.h"
#include "platform/runloop.h"
#include "platform/state.h"
#include "platform/testing.h"
#include "test_support.h"

using platform::notifications::DistributedNotificationCenter;
using platform::notifications::Notification;
using platform::notifications::NotificationCenter;
using platform::notifications::ObserverId;
using platform::runloop::RunLoop;

namespace {

// Reads one line from fd, waiting at most `seconds`.
std::string readLine(int fd, double seconds) {
  std::string line;
  double waited = 0;
  while (waited < seconds) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) == 0) {
      waited += 0.05;
      continue;
    }
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

platform::process::ExitStatus runSim(const std::vector<std::string>& args) {
  platform::process::SpawnOptions options;
  options.arguments = args;
  return platform::process::Process::spawn(nivola::testing::platformSimPath(), options).wait();
}

// A datagram socket bound in the notification folder, as an observing process has.
struct Receiver {
  int fd = -1;
  std::string path;
  explicit Receiver(const std::string& name) {
    std::string folder = platform::state::ensureDirectory() + "/notifications";
    mkdir(folder.c_str(), 0700);
    path = folder + "/" + name + ".sock";
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (nivola::bindSocket(fd, path) != 0) ADD_FAILURE() << "bind " << path;
  }
  ~Receiver() {
    close(fd);
    unlink(path.c_str());
  }
  // Sends datagrams until its queue takes no more.
  void fill() const {
    int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(nivola::connectSocket(sender, path), 0);
    std::string filler(1024, 'x');
    int sent = 0;
    while (send(sender, filler.data(), filler.size(), MSG_DONTWAIT) >= 0) ++sent;
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GT(sent, 0);
    close(sender);
  }
  int pending() const {
    int count = 0;
    char buffer[256 * 1024];
    while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++count;
    return count;
  }
};

}  // namespace

TEST(LocalNotifications, NamesSendersAndRemovalDuringPost) {
  NotificationCenter center;
  int a = 0, any = 0, fromMe = 0, removed = 0;
  int me = 0;
  center.addObserver("a", [&](const Notification& n) {
    ++a;
    EXPECT_EQ(n.object, "payload");
  });
  center.addObserver("", [&](const Notification&) { ++any; });
  center.addObserver(
      "a", [&](const Notification&) { ++fromMe; }, &me);
  ObserverId second = 0;
  center.addObserver("b", [&](const Notification&) { center.removeObserver(second); });
  second = center.addObserver("b", [&](const Notification&) { ++removed; });

  center.post({"a", "payload", nullptr, nullptr});
  center.post({"a", "payload", nullptr, &me});
  center.post({"b", nullptr, nullptr, nullptr});
  center.post({"b", nullptr, nullptr, nullptr});
  EXPECT_EQ(a, 2);
  EXPECT_EQ(fromMe, 1);
  EXPECT_EQ(any, 4);
  EXPECT_EQ(removed, 0);
}

namespace {

// A notification from another process reaches this one, and one posted here reaches another
// process and this one's own observers.
void checkBothWays() {
  auto& center = DistributedNotificationCenter::defaultCenter();
  std::vector<Notification> got;
  bool onMain = true;
  ObserverId observer = center.addObserver("org.nivola.test.ping", [&](const Notification& n) {
    onMain = onMain && RunLoop::isMainThread();
    got.push_back(n);
  });

  // Another process posts to us.
  platform::process::SpawnOptions options;
  options.arguments = {"post", "org.nivola.test.ping", "hello", "{\"k\":1}"};
  auto poster = platform::process::Process::spawn(nivola::testing::platformSimPath(), options);
  pid_t posterPid = poster.pid();
  ASSERT_TRUE(poster.wait().success());
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return !got.empty(); }, 10.0));
  EXPECT_TRUE(onMain);
  EXPECT_EQ(got[0].name, "org.nivola.test.ping");
  EXPECT_EQ(got[0].object, "hello");
  EXPECT_EQ(got[0].userInfo, (nivola::json::Value{{"k", 1}}));
  EXPECT_EQ(got[0].senderPid, posterPid);

  // We post to another process (and to ourselves: our own observers hear it too).
  platform::process::SpawnOptions listenOptions;
  listenOptions.arguments = {"listen", "org.nivola.test.ping", "--count", "1", "--seconds", "10"};
  listenOptions.output = platform::process::Stdio::pipe;
  listenOptions.error = platform::process::Stdio::pipe;
  auto listener = platform::process::Process::spawn(nivola::testing::platformSimPath(), listenOptions);
  ASSERT_EQ(readLine(listener.errorFd(), 10.0), "listening");
  center.post("org.nivola.test.ping", "from parent");
  std::string line = readLine(listener.outputFd(), 10.0);
  auto parsed = nivola::json::parseObject(line);
  ASSERT_TRUE(parsed) << line;
  EXPECT_EQ((*parsed)["object"], "from parent");
  EXPECT_EQ((*parsed)["pid"], getpid());
  EXPECT_TRUE(listener.wait().success());
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return got.size() == 2; }, 5.0));
  EXPECT_EQ(got.back().object, "from parent");
  center.removeObserver(observer);
}

}  // namespace

TEST(DistributedNotifications, BetweenTwoProcessesBothWays) { checkBothWays(); }

// The sockets lie in the state folder under HOME, whatever its length.
TEST(DistributedNotifications, BetweenTwoProcessesBothWaysUnderALongHome) {
  const nivola::testing::LongHome home(200);
  checkBothWays();
  const auto sockets = platform::testing::notificationSocketPaths();
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(sockets[0].rfind(home.path().string() + "/", 0), 0u) << sockets[0];
}

TEST(DistributedNotifications, MessagesFromAnotherUserAreDropped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  auto& center = DistributedNotificationCenter::defaultCenter();
  std::vector<std::string> names;
  ObserverId observer = center.addObserver("", [&](const Notification& n) { names.push_back(n.name); });
  auto sockets = platform::testing::notificationSocketPaths();
  ASSERT_EQ(sockets.size(), 1u);

  // The child reaches our socket while still root, then becomes nobody and sends.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (nivola::connectSocket(fd, sockets[0]) != 0) _exit(2);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    if (getuid() != 65534) _exit(4);
    _exit(platform::testing::sendNotificationOn(fd, "org.nivola.test.evil", "x") ? 0 : 5);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user's message was not even sent";

  // Queued behind it, a message from our own user.
  ASSERT_TRUE(runSim({"post", "org.nivola.test.after"}).success());
  ASSERT_TRUE(RunLoop::main().runUntil(
      [&] { return std::find(names.begin(), names.end(), "org.nivola.test.after") != names.end(); }, 10.0));
  EXPECT_EQ(names, std::vector<std::string>{"org.nivola.test.after"});
  center.removeObserver(observer);
}

TEST(DistributedNotifications, BadArgumentsAndStaleSockets) {
  auto& center = DistributedNotificationCenter::defaultCenter();
  EXPECT_THROW(center.post("n", 5), std::invalid_argument);
  EXPECT_THROW(center.post("n", nullptr, "text"), std::invalid_argument);
  // A listener that died without cleaning up leaves its socket; the next post removes it.
  platform::process::SpawnOptions options;
  options.arguments = {"listen", "x", "--seconds", "30"};
  options.error = platform::process::Stdio::pipe;
  auto listener = platform::process::Process::spawn(nivola::testing::platformSimPath(), options);
  ASSERT_EQ(readLine(listener.errorFd(), 10.0), "listening");
  auto hasListenerSocket = [&] {
    std::string prefix = "/" + std::to_string(listener.pid()) + "-";
    for (const auto& path : platform::testing::notificationSocketPaths())
      if (path.find(prefix) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(hasListenerSocket());
  listener.terminate(SIGKILL);
  listener.wait();
  EXPECT_TRUE(hasListenerSocket());
  center.post("x");
  EXPECT_FALSE(hasListenerSocket());
}

TEST(DistributedNotifications, RemovingAnObserverIsJournaledOnceByName) {
  auto& center = DistributedNotificationCenter::defaultCenter();
  const auto first = center.addObserver("first", [](const platform::notifications::Notification&) {});
  const auto every = center.addObserver("", [](const platform::notifications::Notification&) {});
  platform::testing::recordJournal(true);
  center.removeObserver(first);
  center.removeObserver(first);  // already gone: nothing to note
  center.removeObserver(every);
  const auto entries = platform::testing::journal();
  platform::testing::recordJournal(false);
  EXPECT_EQ(entries, (std::vector<std::string>{"observer-removed first", "observer-removed "}));
}

TEST(DistributedNotifications, APostNeverWaitsForAFullReceiver) {
  // Receivers that never read; names sort before the one that does.
  Receiver stuck1("0-stuck"), stuck2("1-stuck"), stuck3("2-stuck"), reading("9-reading");
  stuck1.fill();
  stuck2.fill();
  stuck3.fill();
  auto& center = DistributedNotificationCenter::defaultCenter();
  // The fastest of a few posts, so a busy machine does not decide the outcome.
  double fastest = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    center.post("org.nivola.test.full");
    fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  EXPECT_LT(fastest, 0.005);
  // The others still get every message, and a full receiver is not mistaken for a dead one.
  EXPECT_EQ(reading.pending(), 5);
  for (const auto* r : {&stuck1, &stuck2, &stuck3}) EXPECT_EQ(access(r->path.c_str(), F_OK), 0);
}

namespace {

int gCentreSocket = -1;

// Registered before the centre exists, so it runs after the centre's destructor at exit.
void afterTheCentreIsDestroyed() {
  if (gCentreSocket < 0) _exit(4);  // the setup failed
  if (fcntl(gCentreSocket, F_GETFD) != -1 || errno != EBADF) _exit(3);
  // A source left on the closed descriptor is ready in every turn (POLLNVAL): with the clock
  // pinned the loop then never moves the clock on, and this run never ends.
  platform::testing::setUptime(1000.0);
  RunLoop::main().runFor(1.0);
  _exit(0);
}

// The descriptor of a socket of ours bound to `path`, or -1. Its address names the file through
// a descriptor of the folder, so the file's own name (which holds our process id) tells.
int socketBoundTo(const std::string& path) {
  const std::string name = "/" + std::filesystem::path(path).filename().string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_un addr{};
    socklen_t length = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0 || addr.sun_family != AF_UNIX) continue;
    const std::string bound = addr.sun_path;
    if (bound.size() > name.size() && bound.compare(bound.size() - name.size(), name.size(), name) == 0) return fd;
  }
  return -1;
}

}  // namespace

TEST(DistributedNotifications, TheCentreReleasesItsSocketAndSourceWhenDestroyed) {
  if (getenv("NIVOLA_TEST_CENTRE_AT_EXIT")) {
    // The fresh process: it ends with its centre open, as every observing process does.
    platform::testing::resetClock();  // the clock and the main loop outlive the centre
    RunLoop::main();
    std::atexit(afterTheCentreIsDestroyed);
    DistributedNotificationCenter::defaultCenter().addObserver("x", [](const Notification&) {});
    auto sockets = platform::testing::notificationSocketPaths();
    ASSERT_EQ(sockets.size(), 1u);
    gCentreSocket = socketBoundTo(sockets[0]);
    return;
  }
  platform::process::SpawnOptions options;
  options.arguments = {"--gtest_filter=DistributedNotifications.TheCentreReleasesItsSocketAndSourceWhenDestroyed"};
  options.output = platform::process::Stdio::null;
  setenv("NIVOLA_TEST_CENTRE_AT_EXIT", "1", 1);
  auto child = platform::process::Process::spawn("/proc/self/exe", options);
  unsetenv("NIVOLA_TEST_CENTRE_AT_EXIT");
  auto status = child.waitFor(10.0);
  if (!status) {
    child.terminate(SIGKILL);
    child.wait();
    FAIL() << "the main loop still watches the destroyed centre's socket";
  }
  EXPECT_TRUE(status->exited);
  EXPECT_NE(status->code, 4) << "no socket to watch";
  EXPECT_NE(status->code, 3) << "the destroyed centre's socket is still open";
  EXPECT_EQ(status->code, 0);
}
