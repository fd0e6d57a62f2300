// IMKServer over a per-user Unix stream socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/fd.h"
#include "base/io.h"
#include "base/json.h"
#include "base/unix_socket.h"
#include "base/utf8.h"
#include "platform/appkit.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/images.h"
#include "platform/imk.h"
#include "platform/runloop.h"
#include "platform/state.h"

namespace platform::imk {
namespace {

// Longest request line a connection takes; a longer one ends the connection.
constexpr std::size_t kMaxRequestBytes = 1 << 20;
// Connections served at once. Text clients are a handful of applications; past this a new
// connection takes the place of the one quiet the longest, one that holds no activated client
// if there is any. So a flood can neither use up the process's descriptors (a listener it can
// no longer accept from keeps the main loop spinning) nor its memory, and idle connections,
// activated or not, never lock a typing client out.
constexpr std::size_t kMaxConnections = 64;

// A name becomes a short file name (FNV-1a, 64 bits, in hex): a socket's own name is limited to
// the 107 bytes of its address, and connection names are long.
std::string fileNameOf(const std::string& name) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// Whether a server listens on the socket now; a socket left by one that ended does not answer.
bool answers(const nivola::SocketAddress& address) {
  nivola::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd && ::connect(fd.get(), address.get(), address.size()) == 0;
}

std::string utf8Of(const std::u16string& text) { return nivola::utf8::fromUtf16(text).value_or(""); }

nivola::json::Value rangeJson(Range r) {
  auto part = [](std::int64_t v) { return v == kNotFound ? nivola::json::Value(nullptr) : nivola::json::Value(v); };
  return nivola::json::Value::array({part(r.location), part(r.length)});
}

void addClientState(nivola::json::Value& reply, const TextClient& client) {
  reply["text"] = utf8Of(client.text());
  reply["markedText"] = utf8Of(client.markedText());
  reply["selection"] = rangeJson(client.selection());
  reply["marked"] =
      client.markedRange().location == kNotFound ? nivola::json::Value(nullptr) : rangeJson(client.markedRange());
}

std::optional<std::u16string> textMember(const nivola::json::Value& request, const char* key) {
  if (!nivola::json::member(request, key)) return std::u16string();
  const std::string* text = nivola::json::stringMember(request, key);
  if (!text) return std::nullopt;
  return nivola::utf8::toUtf16(*text);
}

// The key event of a "key" request; nothing when a member has the wrong type.
std::optional<KeyEvent> eventOf(const nivola::json::Value& request) {
  KeyEvent e;
  auto integer = [&](const char* key, std::int64_t fallback) -> std::optional<std::int64_t> {
    const nivola::json::Value* value = nivola::json::member(request, key);
    if (!value) return fallback;
    return nivola::json::integerValue(*value);
  };
  auto type = integer("type", event_type::keyDown);
  auto code = integer("keyCode", 0);
  auto flags = integer("modifierFlags", 0);
  auto characters = textMember(request, "characters");
  if (!type || !code || !flags || !characters || *code < 0 || *code > 0xFFFF || *flags < 0) return std::nullopt;
  auto ignoring =
      request.contains("charactersIgnoringModifiers") ? textMember(request, "charactersIgnoringModifiers") : characters;
  if (!ignoring) return std::nullopt;
  e.type = static_cast<int>(*type);
  e.keyCode = static_cast<std::uint16_t>(*code);
  e.modifierFlags = static_cast<std::uint64_t>(*flags);
  e.characters = *characters;
  e.charactersIgnoringModifiers = *ignoring;
  auto repeat = request.find("isRepeat");
  e.isRepeat = repeat != request.end() && *repeat == true;
  e.timestamp = clock::uptimeSeconds();
  return e;
}

// What the application does with a key the input method left alone: Return and Delete as text
// commands, printable characters typed without Control or Command inserted.
void applicationHandles(const KeyEvent& event, TextClient& client) {
  if (event.keyCode == 36 || event.keyCode == 76) return client.doCommandBySelector("insertNewline:");
  if (event.keyCode == 51) return client.doCommandBySelector("deleteBackward:");
  if (event.modifierFlags & (modifier::control | modifier::command)) return;
  for (char16_t u : event.characters)
    if (u < 0x20 || u == 0x7F || (u >= 0xF700 && u <= 0xF8FF)) return;
  if (!event.characters.empty()) client.insertText(event.characters, kNoRange);
}

// Writes PNGs of the visible windows, front to back.
nivola::json::Value writeWindows(const std::string& folder, double scale) {
  nivola::json::Value files = nivola::json::Value::array();
  int n = 0;
  for (const auto& window : appkit::orderedWindows()) {
    if (!window->isVisible()) continue;
    const std::string path = (std::filesystem::path(folder) / ("window-" + std::to_string(++n) + ".png")).string();
    files::writeFileAtomic(path, images::encodePng(window->render(scale)));
    files.push_back(nivola::json::Value{
        {"path", path}, {"number", window->windowNumber()}, {"label", window->accessibilityLabel()}});
  }
  return files;
}

// serveRequest, also giving the request's "op" (empty when there is none).
std::string serveLine(InputController& controller, const std::shared_ptr<TextClient>& client, std::string_view line,
                      std::string& op);

}  // namespace

std::string serverSocketPath(const std::string& connectionName) {
  return state::directory() + "/imk-" + fileNameOf(connectionName) + ".sock";
}

std::vector<std::string> serverSocketPaths() {
  std::vector<std::string> paths;
  try {
    for (const auto& entry : files::directoryContents(state::directory())) {
      const std::string file = files::lastPathComponent(entry);
      if (file.size() == 4 + 16 + 5 && file.rfind("imk-", 0) == 0 && file.compare(20, 5, ".sock") == 0)
        paths.push_back(files::joinPath(state::directory(), file));
    }
  } catch (const std::exception&) {
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

struct IMKServer::Impl {
  struct Connection {
    nivola::UniqueFd fd;
    runloop::SourceId source = 0;
    std::string buffer;
    // Replies not yet taken by the client; no further request is served while any is left.
    std::string out;
    double stuckSince = -1;
    std::uint64_t serial = 0;
    bool flushPosted = false;
    // Its client is activated (an "activate" not followed by a "deactivate").
    bool activated = false;
    // Uptime of its last request line, or of its connection.
    double heardAt = 0;
    std::shared_ptr<TextClient> client;
    std::unique_ptr<InputController> controller;
  };

  std::string name;
  std::string bundleIdentifier;
  std::string path;
  ControllerFactory factory;
  nivola::UniqueFd listener;
  runloop::SourceId listenSource = 0;
  std::map<int, std::unique_ptr<Connection>> connections;
  std::uint64_t serials = 0;
  // Posted retries hold this weakly: they do nothing once the server is gone.
  std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);

  ~Impl() {
    for (auto& [fd, c] : connections) runloop::RunLoop::main().removeSource(c->source);
    connections.clear();
    if (listenSource) runloop::RunLoop::main().removeSource(listenSource);
    if (listener) ::unlink(path.c_str());
  }

  void accept() {
    nivola::UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) return;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) return;
    if (connections.size() >= kMaxConnections && !closeIdlest()) return;
    auto c = std::make_unique<Connection>();
    c->client = std::make_shared<TextClient>();
    c->client->declare(Ability::caretRect);
    c->client->declare(Ability::selectedRange);
    c->client->declare(Ability::substring);
    c->client->declare(Ability::commands);
    c->client->declare(Ability::bundleIdentifier);
    c->client->declare(Ability::supportsUnicode);
    c->client->setBundleIdentifier("com.orvane.platform-sim.imk");
    c->controller = factory(c->client);
    if (!c->controller) return;
    c->controller->setClient(c->client);
    const int key = fd.get();
    c->serial = ++serials;
    c->heardAt = clock::uptimeSeconds();
    c->fd = std::move(fd);
    c->source = runloop::RunLoop::main().addReadSource(key, [this, key] { readable(key); });
    connections[key] = std::move(c);
  }

  // Closes the connection quiet the longest (the older one of equals), preferring one without an
  // activated client.
  bool closeIdlest() {
    const Connection* idlest = nullptr;
    int idlestKey = -1;
    for (const auto& [key, c] : connections) {
      auto before = [](const Connection& a, const Connection& b) {
        if (a.activated != b.activated) return !a.activated;
        return a.heardAt < b.heardAt || (a.heardAt == b.heardAt && a.serial < b.serial);
      };
      if (!idlest || before(*c, *idlest)) {
        idlest = c.get();
        idlestKey = key;
      }
    }
    if (!idlest) return false;
    close(idlestKey);
    return true;
  }

  void close(int key) {
    auto it = connections.find(key);
    if (it == connections.end()) return;
    runloop::RunLoop::main().removeSource(it->second->source);
    // The controller goes with its connection, as InputMethodKit releases it.
    auto connection = std::move(it->second);
    connections.erase(it);
  }

  void readable(int key) {
    auto it = connections.find(key);
    if (it == connections.end()) return;
    Connection& c = *it->second;
    char chunk[4096];
    const ssize_t n = nivola::io::readSome(c.fd.get(), chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return close(key);
    c.buffer.append(chunk, static_cast<std::size_t>(n));
    serve(key);
  }

  // Answers the whole lines received, one at a time, while the client takes the replies.
  void serve(int key) {
    auto it = connections.find(key);
    if (it == connections.end()) return;
    Connection& c = *it->second;
    std::size_t start = 0;
    while (c.out.empty()) {
      const std::size_t end = c.buffer.find('\n', start);
      if (end == std::string::npos) break;
      std::string op;
      c.out = serveLine(*c.controller, c.client, std::string_view(c.buffer).substr(start, end - start), op) + "\n";
      start = end + 1;
      c.heardAt = clock::uptimeSeconds();
      if (op == "activate") c.activated = true;
      if (op == "deactivate") c.activated = false;
      if (!flush(c)) return close(key);
      if (connections.find(key) == connections.end()) return;
    }
    c.buffer.erase(0, start);
    if (c.buffer.size() > kMaxRequestBytes) return close(key);
    if (!c.out.empty()) retryLater(key, c);
  }

  // Sends what the socket takes now. False when the client is gone, or has taken nothing for 2 s.
  static bool flush(Connection& c) {
    while (!c.out.empty()) {
      const ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.out.erase(0, static_cast<std::size_t>(n));
        c.stuckSince = -1;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const double now = clock::uptimeSeconds();
        if (c.stuckSince < 0) c.stuckSince = now;
        return now - c.stuckSince < 2;
      }
      return false;
    }
    return true;
  }

  // The main loop goes on with everything else; the rest of the reply is tried again shortly.
  void retryLater(int key, Connection& c) {
    if (c.flushPosted) return;
    c.flushPosted = true;
    runloop::RunLoop::main().postAfter(0.01, [weak = std::weak_ptr<Impl*>(self), key, serial = c.serial] {
      const auto alive = weak.lock();
      if (!alive) return;
      Impl& impl = **alive;
      auto it = impl.connections.find(key);
      if (it == impl.connections.end() || it->second->serial != serial) return;
      Connection& c = *it->second;
      c.flushPosted = false;
      if (!flush(c)) return impl.close(key);
      if (c.out.empty()) return impl.serve(key);
      impl.retryLater(key, c);
    });
  }
};

namespace {

std::string serveLine(InputController& controller, const std::shared_ptr<TextClient>& client, std::string_view line,
                      std::string& op) {
  // The call log is for tests of in-process clients; a connection may live for days.
  client->clearCalls();
  auto request = nivola::json::parseObject(line);
  if (!request) return R"({"error":"BAD_REQUEST","ok":false})";
  // Not request->value("op", ""): that throws for an "op" that is not text.
  const auto opMember = request->find("op");
  op = opMember != request->end() ? nivola::json::stringValue(*opMember).value_or(std::string()) : std::string();
  nivola::json::Value reply{{"ok", true}};
  if (op == "ping") return nivola::json::dumpCompact(reply);
  try {
    if (op == "activate") {
      // The client may say which application it stands for.
      if (auto id = request->find("bundleIdentifier"); id != request->end() && id->is_string())
        client->setBundleIdentifier(id->get<std::string>());
      controller.activateServer(client);
    } else if (op == "deactivate") {
      controller.deactivateServer(client);
    } else if (op == "commit") {
      controller.commitComposition(client);
    } else if (op == "key") {
      auto event = eventOf(*request);
      if (!event) return R"({"error":"BAD_EVENT","ok":false})";
      const bool wanted =
          event->type >= 0 && event->type < 64 && (controller.recognizedEvents() & eventMask(event->type)) != 0;
      const bool handled = wanted && controller.handleEvent(*event, client);
      reply["handled"] = handled;
      if (!handled && event->type == event_type::keyDown) applicationHandles(*event, *client);
    } else if (op == "set-text") {
      auto text = textMember(*request, "text");
      const auto selection = request->value("selection", nivola::json::Value::array());
      if (!text) return R"({"error":"BAD_TEXT","ok":false})";
      Range r{static_cast<std::int64_t>(text->size()), 0};
      if (selection.is_array() && selection.size() == 2) {
        auto l = nivola::json::integerValue(selection[0]);
        auto n = nivola::json::integerValue(selection[1]);
        if (l && n) r = {*l, *n};
      }
      client->setText(*text, r);
    } else if (op == "windows") {
      const std::string folder = request->value("folder", "");
      const double scale = nivola::json::numberValue(request->value("scale", nivola::json::Value(1))).value_or(1);
      if (folder.empty() || !(scale > 0 && scale <= 4)) return R"({"error":"BAD_FOLDER","ok":false})";
      reply["files"] = writeWindows(folder, scale);
    } else if (op != "state") {
      return R"({"error":"UNKNOWN_OP","ok":false})";
    }
  } catch (const std::exception&) {
    return R"({"error":"FAILED","ok":false})";
  }
  addClientState(reply, *client);
  return nivola::json::tryDumpCompact(reply).value_or(R"({"error":"FAILED","ok":false})");
}

}  // namespace

std::string serveRequest(InputController& controller, const std::shared_ptr<TextClient>& client,
                         std::string_view line) {
  std::string op;
  return serveLine(controller, client, line, op);
}

IMKServer::IMKServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IMKServer::~IMKServer() = default;
const std::string& IMKServer::connectionName() const { return impl_->name; }
const std::string& IMKServer::bundleIdentifier() const { return impl_->bundleIdentifier; }
std::size_t IMKServer::connectionCount() const { return impl_->connections.size(); }

std::unique_ptr<IMKServer> IMKServer::create(const std::string& connectionName, const std::string& bundleIdentifier,
                                             ControllerFactory factory) {
  if (connectionName.empty() || !factory) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->name = connectionName;
  impl->bundleIdentifier = bundleIdentifier;
  impl->factory = std::move(factory);
  try {
    state::ensureDirectory();
  } catch (const std::exception&) {
    return nullptr;
  }
  impl->path = serverSocketPath(connectionName);
  const auto address = nivola::SocketAddress::of(impl->path);
  if (!address) return nullptr;
  // A live server of this name keeps it; a socket left by one that ended is taken over.
  if (answers(*address)) return nullptr;
  struct stat st {};
  if (::lstat(impl->path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return nullptr;
    ::unlink(impl->path.c_str());
  }
  nivola::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return nullptr;
  const mode_t old = ::umask(0177);
  const int bound = ::bind(fd.get(), address->get(), address->size());
  ::umask(old);
  if (bound != 0 || ::listen(fd.get(), 16) != 0) return nullptr;
  impl->listener = std::move(fd);
  Impl* raw = impl.get();
  impl->listenSource = runloop::RunLoop::main().addReadSource(raw->listener.get(), [raw] { raw->accept(); });
  return std::unique_ptr<IMKServer>(new IMKServer(std::move(impl)));
}

// ---- keys of a US keyboard ------------------------------------------------------------------

std::optional<KeyEvent> keyEventForCharacter(char16_t c) {
  // Virtual key codes of the ANSI layout, unshifted and shifted rows.
  static const std::map<char16_t, std::pair<std::uint16_t, bool>> keys = [] {
    std::map<char16_t, std::pair<std::uint16_t, bool>> m;
    const char* letters = "asdfhgzxcv_bqweryt";
    for (int i = 0; letters[i]; ++i)
      if (letters[i] != '_') m[static_cast<char16_t>(letters[i])] = {static_cast<std::uint16_t>(i), false};
    const std::pair<char, int> rest[] = {
        {'1', 18},  {'2', 19}, {'3', 20}, {'4', 21},  {'6', 22}, {'5', 23}, {'=', 24}, {'9', 25}, {'7', 26}, {'-', 27},
        {'8', 28},  {'0', 29}, {']', 30}, {'o', 31},  {'u', 32}, {'[', 33}, {'i', 34}, {'p', 35}, {'l', 37}, {'j', 38},
        {'\'', 39}, {'k', 40}, {';', 41}, {'\\', 42}, {',', 43}, {'/', 44}, {'n', 45}, {'m', 46}, {'.', 47}, {'`', 50}};
    for (auto [ch, code] : rest) m[static_cast<char16_t>(ch)] = {static_cast<std::uint16_t>(code), false};
    const std::pair<char, char> shifted[] = {{'!', '1'}, {'@', '2'}, {'#', '3'},  {'$', '4'}, {'%', '5'},  {'^', '6'},
                                             {'&', '7'}, {'*', '8'}, {'(', '9'},  {')', '0'}, {'_', '-'},  {'+', '='},
                                             {'{', '['}, {'}', ']'}, {'|', '\\'}, {':', ';'}, {'"', '\''}, {'<', ','},
                                             {'>', '.'}, {'?', '/'}, {'~', '`'}};
    for (auto [ch, base] : shifted) m[static_cast<char16_t>(ch)] = {m[static_cast<char16_t>(base)].first, true};
    for (char ch = 'A'; ch <= 'Z'; ++ch)
      m[static_cast<char16_t>(ch)] = {m[static_cast<char16_t>(ch - 'A' + 'a')].first, true};
    m[u' '] = {49, false};
    return m;
  }();
  KeyEvent e;
  e.timestamp = clock::uptimeSeconds();
  switch (c) {
    case u'\n':
    case u'\r':
      e.keyCode = 36;
      e.characters = u"\r";
      break;
    case u'\t':
      e.keyCode = 48;
      e.characters = u"\t";
      break;
    case u'\b':
      e.keyCode = 51;
      e.characters = u"\x7f";
      break;
    default: {
      auto it = keys.find(c);
      if (it == keys.end()) return std::nullopt;
      e.keyCode = it->second.first;
      if (it->second.second) e.modifierFlags = modifier::shift;
      e.characters = std::u16string(1, c);
    }
  }
  e.charactersIgnoringModifiers = e.characters;
  return e;
}

bool serverRunning(const std::string& connectionName) {
  if (connectionName.empty()) return false;
  const auto address = nivola::SocketAddress::of(serverSocketPath(connectionName));
  return address && answers(*address);
}

}  // namespace platform::imk
