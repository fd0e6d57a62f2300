// The IMK server: controllers per connection, the JSON-lines requests, the text a client holds,
// one server per connection name, window pictures; and the remote client end of platform-sim.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/unix_socket.h"
#include "base/utf8.h"
#include "platform/appkit.h"
#include "platform/files.h"
#include "platform/imk.h"
#include "platform/process.h"
#include "platform/runloop.h"
#include "platform/state.h"
#include "platform/testing.h"
#include "platform_sim/remote_client.h"
#include "sim_runner.h"
#include "test_support.h"

namespace {

namespace imk = platform::imk;
using nlohmann::json;
using platform::runloop::RunLoop;

constexpr const char* kName = "com.example.inputmethod.Test_Connection";

// Marks a typed "a" as "á" and commits it on space; counts what it is told.
struct Counts {
  int made = 0;
  int destroyed = 0;
  int mostAlive = 0;  // controllers alive at once
  int activations = 0;
  int deactivations = 0;
  int commits = 0;
  std::vector<int> eventTypes;
  std::string bundle;
  std::size_t mostCalls = 0;  // calls a client had logged when a key came
};

class TestController : public imk::InputController {
 public:
  explicit TestController(Counts& counts) : counts_(counts) {
    ++counts_.made;
    counts_.mostAlive = std::max(counts_.mostAlive, counts_.made - counts_.destroyed);
  }
  ~TestController() override { ++counts_.destroyed; }
  std::uint64_t recognizedEvents() override { return imk::eventMask(imk::event_type::keyDown); }
  bool handleEvent(const imk::KeyEvent& event, const std::shared_ptr<imk::TextClient>& client) override {
    counts_.eventTypes.push_back(event.type);
    counts_.mostCalls = std::max(counts_.mostCalls, client->calls().size());
    if (event.characters == u"a") {
      client->setMarkedText(u"á", {1, 0}, imk::kNoRange);
      return true;
    }
    if (event.keyCode == 49 && !client->markedText().empty()) {
      client->insertText(client->markedText(), imk::kNoRange);
      return true;
    }
    return false;
  }
  void activateServer(const std::shared_ptr<imk::TextClient>& sender) override {
    ++counts_.activations;
    counts_.bundle = sender->bundleIdentifier().value_or("");
    EXPECT_EQ(sender, client());
  }
  void deactivateServer(const std::shared_ptr<imk::TextClient>&) override { ++counts_.deactivations; }
  void commitComposition(const std::shared_ptr<imk::TextClient>&) override { ++counts_.commits; }

 private:
  Counts& counts_;
};

class ImkServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<imk::IMKServer> makeServer(const std::string& name = kName) {
    return imk::IMKServer::create(
        name, "com.example.inputmethod.Test",
        [this](const std::shared_ptr<imk::TextClient>&) { return std::make_unique<TestController>(counts_); });
  }

  // Runs `client` on a thread while the main loop serves the server.
  template <typename F>
  auto asClient(F client) {
    auto future = std::async(std::launch::async, client);
    RunLoop::main().runUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20,
                             0.01);
    return future.get();
  }

  // A request's reply from a client connected for the whole list.
  std::vector<json> exchange(const std::vector<json>& requests) {
    return asClient([&] {
      std::vector<json> replies;
      auto client = platform_sim::RemoteClient::connect(kName);
      if (!client) return replies;
      for (const auto& r : requests) replies.push_back(client->request(r, 5).value_or(json()));
      return replies;
    });
  }

  Counts counts_;
};

json key(char16_t c) { return platform_sim::RemoteClient::keyRequest(*imk::keyEventForCharacter(c)); }

TEST_F(ImkServerTest, OneControllerPerConnectionAndTheTextItsClientHolds) {
  auto server = makeServer();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->connectionName(), kName);
  EXPECT_EQ(platform::files::itemAttributes(imk::serverSocketPath(kName), false).permissions & 0777, 0600);

  const auto replies = exchange({{{"op", "activate"}}, key('a'), key(' '), key('b'), {{"op", "state"}}});
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[0]["ok"], true);
  EXPECT_EQ(replies[1]["handled"], true);
  EXPECT_EQ(replies[1]["markedText"], "á");
  EXPECT_EQ(replies[1]["marked"], json::array({0, 1}));
  EXPECT_EQ(replies[2]["text"], "á");
  EXPECT_EQ(replies[2]["marked"], nullptr);
  // A key the input method leaves alone is typed by the application.
  EXPECT_EQ(replies[3]["handled"], false);
  EXPECT_EQ(replies[4]["text"], "áb");
  EXPECT_EQ(replies[4]["selection"], json::array({2, 0}));
  EXPECT_EQ(counts_.activations, 1);

  // The controller goes with its connection; the next connection gets a new one and new text.
  RunLoop::main().runFor(0.1);
  EXPECT_EQ(counts_.made, 1);
  EXPECT_EQ(counts_.destroyed, 1);
  EXPECT_EQ(server->connectionCount(), 0u);
  const auto again = exchange({{{"op", "state"}}, {{"op", "deactivate"}}, {{"op", "commit"}}});
  EXPECT_EQ(again[0]["text"], "");
  EXPECT_EQ(counts_.made, 2);
  EXPECT_EQ(counts_.deactivations, 1);
  EXPECT_EQ(counts_.commits, 1);
}

// The socket lies in the state folder under HOME: a home of any length still serves, to clients
// in this process and to platform-sim.
TEST_F(ImkServerTest, ServesUnderALongHome) {
  const nivola::testing::LongHome home(200);
  ASSERT_GT(imk::serverSocketPath(kName).size(), 200u);
  auto server = makeServer();
  ASSERT_TRUE(server);
  EXPECT_TRUE(imk::serverRunning(kName));
  const auto replies = exchange({{{"op", "activate"}}, key('a'), key(' ')});
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[2]["text"], "á");
  const auto shown = asClient([] { return sim({"imk", "type", "a", "show"}); });
  EXPECT_EQ(shown.code, 0);
  EXPECT_EQ(shown.out, "{\"marked\":[0,1],\"markedText\":\"á\",\"selection\":[1,0],\"text\":\"á\"}\n");
  server.reset();
  EXPECT_FALSE(platform::files::itemExists(imk::serverSocketPath(kName), false)) << "its socket went with it";
}

TEST_F(ImkServerTest, OnlyRecognisedEventsReachTheController) {
  auto server = makeServer();
  ASSERT_TRUE(server);
  const auto replies = exchange({{{"op", "key"}, {"type", 12}, {"keyCode", 56}, {"modifierFlags", 0x20000}},
                                 {{"op", "key"}, {"type", 11}, {"keyCode", 0}, {"characters", "a"}},
                                 key('a')});
  EXPECT_EQ(replies[0]["handled"], false);
  EXPECT_EQ(replies[1]["handled"], false);
  EXPECT_EQ(replies[1]["text"], "") << "a key-up types nothing";
  EXPECT_EQ(counts_.eventTypes, std::vector<int>{10});
}

TEST_F(ImkServerTest, ALongConnectionKeepsNoGrowingCallLog) {
  auto server = makeServer();
  ASSERT_TRUE(server);
  std::vector<json> requests;
  for (int i = 0; i < 200; ++i) requests.push_back(key(i % 2 ? u'a' : u' '));
  exchange(requests);
  EXPECT_LT(counts_.mostCalls, 4u);
}

TEST_F(ImkServerTest, UnhandledKeysAreTheApplications) {
  auto server = makeServer();
  ASSERT_TRUE(server);
  const auto replies = exchange({{{"op", "set-text"}, {"text", "xy"}, {"selection", {1, 0}}},
                                 key('Z'),
                                 key('\b'),
                                 key('\n'),
                                 {{"op", "key"}, {"keyCode", 8}, {"characters", "c"}, {"modifierFlags", 0x100000}},
                                 {{"op", "key"}, {"keyCode", 123}, {"characters", "\xEF\x9C\x82"}}});
  EXPECT_EQ(replies[1]["text"], "xZy");
  EXPECT_EQ(replies[2]["text"], "xy") << "Delete";
  EXPECT_EQ(replies[3]["text"], "x\ny") << "Return";
  EXPECT_EQ(replies[4]["text"], "x\ny") << "Command-C types nothing";
  EXPECT_EQ(replies[5]["text"], "x\ny") << "an arrow key types nothing";
}

TEST_F(ImkServerTest, BadRequestsAreAnsweredAndTheConnectionStays) {
  auto server = makeServer();
  ASSERT_TRUE(server);
  const auto replies = asClient([] {
    std::vector<json> out;
    auto client = platform_sim::RemoteClient::connect(kName);
    if (!client) return out;
    for (const char* line : {"not json", "[1]", R"({"op":"fly"})", R"({"op":3})", R"({"op":"key","keyCode":"a"})",
                             R"({"op":"key","keyCode":70000})", R"({"op":"windows"})",
                             R"({"op":"key","characters":"a","isRepeat":"yes"})", R"({"op":"ping"})"})
      out.push_back(client->requestLine(line, 5).value_or(json()));
    return out;
  });
  ASSERT_EQ(replies.size(), 9u);
  const char* errors[] = {"BAD_REQUEST", "BAD_REQUEST", "UNKNOWN_OP", "UNKNOWN_OP",
                          "BAD_EVENT",   "BAD_EVENT",   "BAD_FOLDER"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(replies[i]["ok"], false) << i;
    EXPECT_EQ(replies[i]["error"], errors[i]) << i;
  }
  EXPECT_EQ(replies[7]["handled"], true) << "a repeat flag that is not true is no repeat";
  EXPECT_EQ(replies[8], json({{"ok", true}}));
}

TEST_F(ImkServerTest, AFloodOfConnectionsIsServedOnlyUpToItsLimit) {
  auto server = makeServer();
  ASSERT_TRUE(server);
  // Many connections held open at once, none activated: each past the 64th takes the place of
  // the one quiet the longest, so the last 64 are served.
  const auto answered = asClient([] {
    std::vector<platform_sim::RemoteClient> clients;
    for (int i = 0; i < 100; ++i) {
      auto client = platform_sim::RemoteClient::connect(kName);
      if (!client) break;
      clients.push_back(std::move(*client));
    }
    int n = 0;
    for (auto& client : clients) n += client.request({{"op", "ping"}}, 5).has_value() ? 1 : 0;
    return n;
  });
  EXPECT_EQ(answered, 64);
  EXPECT_EQ(counts_.mostAlive, 64) << "no controller beyond the limit";
  // Once they are gone the server takes new clients again.
  RunLoop::main().runUntil([&] { return server->connectionCount() == 0; }, 5, 0.01);
  EXPECT_EQ(server->connectionCount(), 0u);
  EXPECT_EQ(exchange({{{"op", "ping"}}})[0]["ok"], true);
}

TEST_F(ImkServerTest, IdleConnectionsGiveWayToAClientThatTypes) {
  auto server = makeServer();
  ASSERT_TRUE(server);
  struct Result {
    std::vector<std::string> typed;  // the typer's text after each round
    int newcomers = 0;               // of the later connections, those answered
    std::vector<bool> heldAnswer;    // which held connections answer at the end
    bool secondHeldClosedFirst = false;
  };
  const auto ping = json{{"op", "ping"}};
  const auto result = asClient([&] {
    Result out;
    // The limit's worth of connections that hold no activated client and then send nothing.
    std::vector<platform_sim::RemoteClient> held;
    for (int i = 0; i < 64; ++i) {
      auto c = platform_sim::RemoteClient::connect(kName);
      if (!c || !c->request(ping, 5)) return out;
      held.push_back(std::move(*c));
    }
    // The first speaks again: the second is now the one quiet the longest.
    if (!held[0].request(ping, 5)) return out;
    auto typer = platform_sim::RemoteClient::connect(kName);
    if (!typer) return out;
    auto typeA = [&] {
      typer->request({{"op", "activate"}}, 5);
      typer->request(key('a'), 5);
      return typer->request(key(' '), 5).value_or(json::object()).value("text", "");
    };
    out.typed.push_back(typeA());
    out.secondHeldClosedFirst = held[0].request(ping, 5).has_value() && !held[1].request(ping, 5).has_value();
    // A flood while it types takes the places of idle connections, never the typer's.
    std::vector<platform_sim::RemoteClient> later;
    for (int i = 0; i < 64; ++i) {
      auto c = platform_sim::RemoteClient::connect(kName);
      if (c && c->request(ping, 5)) ++out.newcomers;
      if (c) later.push_back(std::move(*c));
    }
    out.typed.push_back(typeA());
    for (auto& c : held) out.heldAnswer.push_back(c.request(ping, 5).has_value());
    return out;
  });
  EXPECT_EQ(result.typed, (std::vector<std::string>{"á", "áá"}));
  EXPECT_TRUE(result.secondHeldClosedFirst) << "the connection quiet the longest goes first";
  EXPECT_EQ(result.newcomers, 64);
  EXPECT_EQ(std::count(result.heldAnswer.begin(), result.heldAnswer.end(), true), 0);
  EXPECT_LE(server->connectionCount(), 64u);
}

TEST_F(ImkServerTest, QuietConnectionsGiveWayBeforeActiveOnes) {
  auto server = makeServer();
  ASSERT_TRUE(server);
  struct Result {
    bool allActivated = false;
    bool newcomerServed = false;  // while all 64 hold activated clients
    bool quietestActivatedGoes = false;
    bool deactivatedGoesFirst = false;  // over activated ones quiet for longer
    bool typerKeepsTyping = false;
  };
  const auto ping = json{{"op", "ping"}};
  const auto result = asClient([&] {
    Result out;
    std::vector<platform_sim::RemoteClient> clients;
    for (int i = 0; i < 64; ++i) {
      auto c = platform_sim::RemoteClient::connect(kName);
      if (!c || !c->request({{"op", "activate"}}, 5)) return out;
      clients.push_back(std::move(*c));
    }
    out.allActivated = true;
    // The first speaks again: the second is now the activated one quiet the longest.
    if (!clients[0].request(ping, 5)) return out;
    std::vector<platform_sim::RemoteClient> later;
    if (auto extra = platform_sim::RemoteClient::connect(kName)) {
      out.newcomerServed = extra->request({{"op", "activate"}}, 5).has_value();
      later.push_back(std::move(*extra));
    }
    out.quietestActivatedGoes =
        !clients[1].request(ping, 5) && clients[0].request(ping, 5) && clients[2].request(ping, 5);
    // One that deactivates goes before activated ones quiet for longer.
    if (!clients[40].request({{"op", "deactivate"}}, 5)) return out;
    if (auto extra = platform_sim::RemoteClient::connect(kName)) {
      if (extra->request(ping, 5)) later.push_back(std::move(*extra));
    }
    out.deactivatedGoesFirst = !clients[40].request(ping, 5) && clients[3].request(ping, 5);
    // Silent activated connections never lock a typing client out.
    auto typer = platform_sim::RemoteClient::connect(kName);
    if (!typer || !typer->request({{"op", "activate"}}, 5)) return out;
    typer->request(key('a'), 5);
    out.typerKeepsTyping = typer->request(key(' '), 5).value_or(json::object()).value("text", "") == "á";
    return out;
  });
  EXPECT_TRUE(result.allActivated);
  EXPECT_TRUE(result.newcomerServed);
  EXPECT_TRUE(result.quietestActivatedGoes);
  EXPECT_TRUE(result.deactivatedGoesFirst);
  EXPECT_TRUE(result.typerKeepsTyping);
  EXPECT_LE(server->connectionCount(), 64u);
}

TEST_F(ImkServerTest, AClientThatNeverReadsHoldsNobodyUp) {
  auto server = makeServer();
  ASSERT_TRUE(server);
  const std::string text(900000, 'x');
  const auto result = asClient([&] {
    std::pair<double, std::optional<json>> out{-1, std::nullopt};
    // Replies far larger than the socket takes, asked for and never read.
    auto stuck = platform_sim::RemoteClient::connect(kName);
    if (!stuck) return out;
    stuck->request({{"op", "set-text"}, {"text", text}}, 5);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (nivola::connectSocket(fd, imk::serverSocketPath(kName)) != 0) return out;
    // The same client's text is on this connection too: state it again and again.
    std::string lines = json({{"op", "set-text"}, {"text", text}}).dump() + "\n";
    for (int i = 0; i < 20; ++i) lines += "{\"op\":\"state\"}\n";
    if (::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(lines.size())) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Another client is answered at once.
    const auto start = std::chrono::steady_clock::now();
    auto other = platform_sim::RemoteClient::connect(kName);
    if (other) out.second = other->request({{"op", "ping"}}, 5);
    out.first = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A client that reads gets its whole large reply.
    if (auto reader = platform_sim::RemoteClient::connect(kName)) {
      auto reply = reader->request({{"op", "set-text"}, {"text", text}}, 5);
      if (!reply || reply->value("text", "") != text) out.second.reset();
    }
    ::close(fd);
    return out;
  });
  ASSERT_TRUE(result.second);
  EXPECT_EQ(*result.second, json({{"ok", true}}));
  // Under the 2 s a stuck client is given, with room for a busy machine.
  EXPECT_LT(result.first, 1.5) << "the main loop waited for the stuck client";
}

TEST_F(ImkServerTest, ALineLongerThanAMebibyteEndsTheConnection) {
  auto server = makeServer();
  ASSERT_TRUE(server);
  const auto result = asClient([] {
    std::pair<bool, std::optional<json>> out{false, std::nullopt};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (nivola::connectSocket(fd, imk::serverSocketPath(kName)) != 0) return out;
    // One request line that never ends.
    const std::string chunk(64 * 1024, ' ');
    for (int i = 0; i < 40; ++i)
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    out.first = n == 0 || (n < 0 && errno == ECONNRESET);  // closed, no answer
    ::close(fd);
    if (auto other = platform_sim::RemoteClient::connect(kName)) out.second = other->request({{"op", "ping"}}, 5);
    return out;
  });
  EXPECT_TRUE(result.first);
  ASSERT_TRUE(result.second) << "the server still serves";
  EXPECT_EQ(*result.second, json({{"ok", true}}));
}

TEST_F(ImkServerTest, OneLiveServerPerName) {
  EXPECT_FALSE(imk::IMKServer::create("", "x", [](const auto&) { return nullptr; })) << "no name";
  EXPECT_FALSE(imk::serverRunning(""));
  EXPECT_FALSE(imk::serverRunning(kName));
  auto first = makeServer();
  ASSERT_TRUE(first);
  // The check connects to the first server, which the main loop need not serve for that.
  EXPECT_TRUE(imk::serverRunning(kName));
  EXPECT_FALSE(makeServer()) << "the name is served";
  EXPECT_FALSE(imk::serverRunning("com.example.other"));
  EXPECT_TRUE(makeServer("com.example.other")) << "another name is free";
  first.reset();
  EXPECT_FALSE(platform::files::itemExists(imk::serverSocketPath(kName), false)) << "its socket went with it";
  EXPECT_FALSE(imk::serverRunning(kName));
  EXPECT_TRUE(makeServer());
}

TEST_F(ImkServerTest, TakesOverTheSocketOfAServerThatEnded) {
  platform::state::ensureDirectory();
  const std::string path = imk::serverSocketPath(kName);
  {
    nivola::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(nivola::bindSocket(fd.get(), path), 0);
  }  // closed without unlinking: a crashed server's socket
  EXPECT_FALSE(imk::serverRunning(kName)) << "nothing serves the socket left behind";
  auto server = makeServer();
  ASSERT_TRUE(server);
  EXPECT_EQ(exchange({{{"op", "ping"}}})[0]["ok"], true);
}

TEST_F(ImkServerTest, LeavesAFileOfAnotherKindAlone) {
  platform::state::ensureDirectory();
  nivola::testing::writeFile(imk::serverSocketPath(kName), "mine", 0600);
  EXPECT_FALSE(makeServer());
  EXPECT_EQ(nivola::testing::readFile(imk::serverSocketPath(kName)), "mine");
  // The tests of this program share one home: the next server of this name needs the place.
  std::filesystem::remove(imk::serverSocketPath(kName));
}

TEST_F(ImkServerTest, LeavesALinkAtItsPlaceAlone) {
  namespace fs = std::filesystem;
  platform::state::ensureDirectory();
  const std::string path = imk::serverSocketPath(kName);
  const fs::path target = nivola::testing::makeTemporaryFolder() / "target";
  struct Case {
    const char* name;
    bool targetExists;
  };
  for (const Case c : {Case{"a link to a file", true}, Case{"a link to nothing", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(target);
    if (c.targetExists) nivola::testing::writeFile(target, "theirs", 0600);
    fs::create_symlink(target, path);
    EXPECT_FALSE(makeServer());
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(fs::exists(target), c.targetExists) << "nothing made or removed through the link";
    if (c.targetExists) {
      EXPECT_EQ(nivola::testing::readFile(target), "theirs");
    }
    fs::remove(path);
  }
}

TEST_F(ImkServerTest, PicturesOfTheVisibleWindows) {
  platform::testing::resetAppKit();
  auto server = makeServer();
  ASSERT_TRUE(server);
  platform::appkit::Window::Options shown;
  shown.frame = {10, 10, 40, 20};
  auto window = platform::appkit::Window::create(shown);
  window->setAccessibilityLabel("shown");
  shown.visible = false;
  auto hidden = platform::appkit::Window::create(shown);
  const auto folder = nivola::testing::makeTemporaryFolder();
  const auto reply = exchange({{{"op", "windows"}, {"folder", folder.string()}, {"scale", 2}}})[0];
  ASSERT_EQ(reply["files"].size(), 1u) << reply.dump();
  EXPECT_EQ(reply["files"][0]["label"], "shown");
  EXPECT_EQ(reply["files"][0]["number"], window->windowNumber());
  const std::string png = nivola::testing::readFile(reply["files"][0]["path"].get<std::string>());
  ASSERT_GT(png.size(), 24u);
  // IHDR: 80 x 40 pixels at scale 2.
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 80);
  EXPECT_EQ(be32(20), 40);
}

TEST_F(ImkServerTest, PlatformSimTypesShowsAndTakesPictures) {
  auto server = makeServer();
  ASSERT_TRUE(server);
  auto run = [this](std::vector<std::string> args) {
    return asClient([args] {
      const SimResult result = sim(args);
      return std::make_pair(result.code, result.out);
    });
  };
  const auto typed = run({"imk", "activate", "type", "a a", "show", "key", "49", "show"});
  EXPECT_EQ(typed.first, 0);
  EXPECT_EQ(typed.second,
            "{\"marked\":[1,1],\"markedText\":\"á\",\"selection\":[2,0],\"text\":\"áá\"}\n"
            "{\"marked\":null,\"markedText\":\"\",\"selection\":[2,0],\"text\":\"áá\"}\n");
  EXPECT_EQ(run({"imk", "--client", "com.example.editor", "activate"}).first, 0);
  EXPECT_EQ(counts_.bundle, "com.example.editor") << "the client stands for that application";
  EXPECT_EQ(run({"imk", "--name", "com.example.nobody", "ping"}).first, 1);
  EXPECT_EQ(run({"imk", "type", "€"}).first, 1) << "no key types it";
  EXPECT_EQ(run({"imk", "jump"}).first, 2);
}

// What a controller was handed: the event's type, key, modifiers and characters.
struct SeenKey {
  int type;
  int keyCode;
  std::uint64_t flags;
  std::u16string characters;
  bool operator==(const SeenKey&) const = default;
};

class RecordingController : public imk::InputController {
 public:
  explicit RecordingController(std::vector<SeenKey>& seen, bool handles = true) : seen_(seen), handles_(handles) {}
  std::uint64_t recognizedEvents() override {
    return imk::eventMask(imk::event_type::keyDown) | imk::eventMask(imk::event_type::flagsChanged);
  }
  bool handleEvent(const imk::KeyEvent& e, const std::shared_ptr<imk::TextClient>&) override {
    seen_.push_back({e.type, e.keyCode, e.modifierFlags, e.characters});
    return handles_;
  }

 private:
  std::vector<SeenKey>& seen_;
  bool handles_;
};

TEST_F(ImkServerTest, PlatformSimKeysCarryTheModifiersHeld) {
  std::vector<SeenKey> seen;
  auto server = imk::IMKServer::create(kName, "com.example.inputmethod.Test",
                                       [&](const auto&) { return std::make_unique<RecordingController>(seen); });
  ASSERT_TRUE(server);
  using namespace imk::modifier;
  constexpr int down = imk::event_type::keyDown;
  constexpr int change = imk::event_type::flagsChanged;
  struct Case {
    std::vector<std::string> steps;
    int exitStatus;
    std::vector<SeenKey> expected;
  } cases[] = {
      {{"key", "8", "c"}, 0, {{down, 8, 0, u"c"}}},
      {{"key", "command+8", "c"}, 0, {{down, 8, command, u"c"}}},
      {{"key", "option+control+shift+command+0"}, 0, {{down, 0, shift | control | option | command, u""}}},
      // A quick Shift press and release, as the switch between Chinese and English is made.
      {{"modifiers", "shift", "modifiers", "none"}, 0, {{change, 56, shift, u""}, {change, 56, 0, u""}}},
      // The key of the last modifier named is the one that went down.
      {{"modifiers", "option+control"}, 0, {{change, 59, option | control, u""}}},
      {{"modifiers", "command", "key", "command+8", "c"}, 0, {{change, 55, command, u""}, {down, 8, command, u"c"}}},
      {{"key", "hyper+8"}, 2, {}},
      {{"key", "shift+shift+8"}, 2, {}},
      {{"key", "shift+"}, 2, {}},
      {{"key", "+8"}, 2, {}},
      {{"modifiers", "fn"}, 2, {}},
      {{"modifiers", ""}, 2, {}},
  };
  for (const auto& c : cases) {
    seen.clear();
    std::vector<std::string> args = {"imk"};
    args.insert(args.end(), c.steps.begin(), c.steps.end());
    const int code = asClient([args] { return sim(args).code; });
    const std::string shown = ::testing::PrintToString(c.steps);
    EXPECT_EQ(code, c.exitStatus) << shown;
    ASSERT_EQ(seen.size(), c.expected.size()) << shown;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].type, c.expected[i].type) << shown << " #" << i;
      EXPECT_EQ(seen[i].keyCode, c.expected[i].keyCode) << shown << " #" << i;
      EXPECT_EQ(seen[i].flags, c.expected[i].flags) << shown << " #" << i;
      EXPECT_TRUE(seen[i].characters == c.expected[i].characters) << shown << " #" << i;
    }
  }
}

// A key given without characters is the key as the keyboard types it: the input method is handed
// the same event and the client, left the key, does the same with it.
TEST_F(ImkServerTest, PlatformSimKeyWithoutCharactersTypesItsUsualOnes) {
  std::vector<SeenKey> seen;
  auto server = imk::IMKServer::create(kName, "com.example.inputmethod.Test",
                                       [&](const auto&) { return std::make_unique<RecordingController>(seen, false); });
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    const char* code;
    const char* characters;
    const char* text;  // what the client holds afterwards
  } cases[] = {
      {"Return", "36", "\r", "ab\\n"},
      {"Delete", "51", "\x7f", "a"},
      {"Escape", "53", "\x1b", "ab"},
  };
  auto run = [&](std::vector<std::string> key) {
    seen.clear();
    std::vector<std::string> args = {"imk", "activate", "set-text", "ab"};
    args.insert(args.end(), key.begin(), key.end());
    args.push_back("show");
    const SimResult result = asClient([args] { return sim(args); });
    EXPECT_EQ(result.code, 0);
    return std::make_pair(seen, result.out);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bare = run({"key", c.code});
    const auto given = run({"key", c.code, c.characters});
    ASSERT_EQ(bare.first.size(), 1u);
    EXPECT_TRUE(bare.first == given.first) << "the input method is handed the same key";
    EXPECT_TRUE(bare.first[0].characters == nivola::utf8::toUtf16(c.characters).value());
    EXPECT_EQ(bare.second, given.second);
    EXPECT_NE(bare.second.find(std::string("\"text\":\"") + c.text + "\""), std::string::npos) << bare.second;
  }
}

TEST_F(ImkServerTest, RefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  auto server = makeServer();
  ASSERT_TRUE(server);
  // Let another user reach the socket at all, so that only the server's own check stands.
  namespace fs = std::filesystem;
  for (fs::path p = platform::state::directory(); p != nivola::testing::testHome().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(imk::serverSocketPath(kName), fs::perms::all);
  auto ping = [this](bool asNobody) {
    return asClient([asNobody] {
      platform::process::SpawnOptions options;
      options.environment = std::vector<std::string>{"HOME=" + nivola::testing::testHome().string()};
      options.output = platform::process::Stdio::null;
      options.error = platform::process::Stdio::null;
      std::string program = nivola::testing::platformSimPath();
      options.arguments = {"imk", "--name", kName, "ping"};
      if (asNobody) {
        options.arguments.insert(options.arguments.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                             nivola::testing::platformSimPath()});
        program = "/usr/bin/setpriv";
      }
      auto child = platform::process::Process::spawn(program, options);
      const auto status = child.wait();
      return status.exited ? status.code : -1;
    });
  };
  EXPECT_EQ(ping(false), 0);
  EXPECT_EQ(ping(true), 1) << "the connection is closed without an answer";
  EXPECT_EQ(counts_.made, 1) << "no controller for the stranger";
}

TEST(KeyEventForCharacter, UsKeyboard) {
  struct Case {
    char16_t character;
    std::uint16_t keyCode;
    std::uint64_t flags;
    std::u16string characters;
  };
  const Case cases[] = {
      {u'a', 0, 0, u"a"},        {u'n', 45, 0, u"n"},       {u'z', 6, 0, u"z"},      {u'N', 45, 0x20000, u"N"},
      {u'1', 18, 0, u"1"},       {u'!', 18, 0x20000, u"!"}, {u' ', 49, 0, u" "},     {u',', 43, 0, u","},
      {u'<', 43, 0x20000, u"<"}, {u'\n', 36, 0, u"\r"},     {u'\b', 51, 0, u"\x7f"}, {u'\t', 48, 0, u"\t"},
      {u'`', 50, 0, u"`"},       {u'~', 50, 0x20000, u"~"}, {u'/', 44, 0, u"/"},     {u'b', 11, 0, u"b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.character));
    auto e = imk::keyEventForCharacter(c.character);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, imk::event_type::keyDown);
    EXPECT_EQ(e->keyCode, c.keyCode);
    EXPECT_EQ(e->modifierFlags, c.flags);
    EXPECT_EQ(e->characters, c.characters);
    EXPECT_EQ(e->charactersIgnoringModifiers, c.characters);
  }
  EXPECT_FALSE(imk::keyEventForCharacter(u'中'));
  EXPECT_FALSE(imk::keyEventForCharacter(u'\x01'));
}

}  // namespace
