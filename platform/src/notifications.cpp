#include "platform/notifications.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/fd.h"
#include "base/unix_socket.h"
#include "journal_detail.h"
#include "notifications_detail.h"
#include "platform/files.h"
#include "platform/runloop.h"
#include "platform/state.h"

namespace platform::notifications {

// ---- local centre -------------------------------------------------------------------------

struct NotificationCenter::Impl {
  struct Entry {
    std::string name;
    const void* sender;
    std::shared_ptr<NotificationHandler> handler;
  };
  std::mutex mutex;
  ObserverId nextId = 1;
  std::map<ObserverId, Entry> observers;
};

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* center = new NotificationCenter();
  return *center;
}

NotificationCenter::NotificationCenter() : impl_(std::make_unique<Impl>()) {}
NotificationCenter::~NotificationCenter() = default;

ObserverId NotificationCenter::addObserver(const std::string& name, NotificationHandler handler, const void* sender) {
  std::lock_guard lock(impl_->mutex);
  ObserverId id = impl_->nextId++;
  impl_->observers.emplace(id, Impl::Entry{name, sender, std::make_shared<NotificationHandler>(std::move(handler))});
  return id;
}

void NotificationCenter::removeObserver(ObserverId id) {
  std::lock_guard lock(impl_->mutex);
  impl_->observers.erase(id);
}

void NotificationCenter::post(const Notification& notification) {
  std::vector<std::pair<ObserverId, std::shared_ptr<NotificationHandler>>> targets;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& [id, e] : impl_->observers)
      if ((e.name.empty() || e.name == notification.name) && (!e.sender || e.sender == notification.sender))
        targets.emplace_back(id, e.handler);
  }
  for (auto& [id, handler] : targets) {
    {
      // An observer removed by an earlier one in this same post is not called.
      std::lock_guard lock(impl_->mutex);
      if (!impl_->observers.count(id)) continue;
    }
    (*handler)(notification);
  }
}

// ---- distributed centre -------------------------------------------------------------------

namespace {

constexpr std::size_t kMaxMessage = 200 * 1024;

std::string socketFolder() { return files::joinPath(state::directory(), "notifications"); }

}  // namespace
}  // namespace platform::notifications

namespace platform::detail {

std::vector<std::string> socketPaths() {
  const std::string folder = notifications::socketFolder();
  std::vector<std::string> paths;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return paths;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0)
      paths.push_back(files::joinPath(folder, name));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Nothing when a text is not UTF-8: it cannot travel.
std::optional<std::string> encode(const std::string& name, const nivola::json::Value& object,
                                  const nivola::json::Value& userInfo) {
  nivola::json::Value message = {{"name", name}, {"object", object}, {"userInfo", userInfo}};
  return nivola::json::tryDumpCompact(message);
}

bool sendMessage(int fd, const nivola::SocketAddress* addr, const std::string& data) {
  for (;;) {
    ssize_t n = addr ? ::sendto(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, addr->get(), addr->size())
                     : ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace platform::detail

namespace platform::notifications {
namespace {

using ::platform::detail::encode;
using ::platform::detail::sendMessage;
using ::platform::detail::socketPaths;

}  // namespace

struct DistributedNotificationCenter::Impl {
  struct Entry {
    std::string name;
    std::shared_ptr<NotificationHandler> handler;
  };
  std::mutex mutex;
  ObserverId nextId = 1;
  std::map<ObserverId, Entry> observers;
  nivola::UniqueFd fd;
  std::string path;
  runloop::SourceId source = 0;
  pid_t owner = 0;

  ~Impl() {
    // The main loop is never destroyed; it must not watch the descriptor once it is closed
    // (or reused) nor call into this object.
    if (source) runloop::RunLoop::main().removeSource(source);
    fd.reset();
    // A forked child that exits must not remove its parent's socket.
    if (!path.empty() && owner == ::getpid()) ::unlink(path.c_str());
  }

  // Opens and binds this process's receiving socket (once).
  void open() {
    if (fd) return;
    state::ensureDirectory();
    std::string folder = socketFolder();
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw files::FileError(errno, "create folder", folder);
    nivola::UniqueFd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) throw files::FileError(errno, "socket", folder);
    int on = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    int size = 1 << 20;
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    std::string candidate;
    for (int attempt = 0;; ++attempt) {
      candidate = files::joinPath(folder, std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".sock");
      // The socket's own mode does not matter: the folder above is 0700.
      if (nivola::bindSocket(s.get(), candidate) == 0) break;
      if (errno != EADDRINUSE || attempt > 100) throw files::FileError(errno, "bind", candidate);
    }
    fd = std::move(s);
    path = candidate;
    owner = ::getpid();
    source = runloop::RunLoop::main().addReadSource(fd.get(), [this] { receive(); });
  }

  void receive() {
    std::string buffer(kMaxMessage + 1, '\0');
    for (;;) {
      iovec iov{buffer.data(), buffer.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN: queue empty
      }
      if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) continue;
      const ucred* cred = nullptr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
          cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
      // Only messages from our own user count.
      if (!cred || cred->uid != ::geteuid()) continue;
      auto message = nivola::json::parseObject(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      if (!message) continue;
      auto name = message->find("name");
      if (name == message->end() || !name->is_string()) continue;
      Notification note;
      note.name = name->get<std::string>();
      if (auto o = message->find("object"); o != message->end() && o->is_string()) note.object = *o;
      if (auto u = message->find("userInfo"); u != message->end() && u->is_object()) note.userInfo = *u;
      note.senderPid = cred->pid;
      // Who sent it is read now, before it can exec another program.
      if (observed(note.name)) note.senderAuditToken = code_signing::auditTokenForProcess(cred->pid);
      dispatch(note);
    }
  }

  bool observed(const std::string& name) {
    std::lock_guard lock(mutex);
    for (const auto& [id, e] : observers)
      if (e.name.empty() || e.name == name) return true;
    return false;
  }

  void dispatch(const Notification& note) {
    std::vector<std::pair<ObserverId, std::shared_ptr<NotificationHandler>>> targets;
    {
      std::lock_guard lock(mutex);
      for (auto& [id, e] : observers)
        if (e.name.empty() || e.name == note.name) targets.emplace_back(id, e.handler);
    }
    for (auto& [id, handler] : targets) {
      {
        std::lock_guard lock(mutex);
        if (!observers.count(id)) continue;
      }
      (*handler)(note);
    }
  }
};

DistributedNotificationCenter::DistributedNotificationCenter() : impl_(std::make_unique<Impl>()) {}
DistributedNotificationCenter::~DistributedNotificationCenter() = default;

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
  static DistributedNotificationCenter center;  // destroyed at exit: removes the socket file
  return center;
}

ObserverId DistributedNotificationCenter::addObserver(const std::string& name, NotificationHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->open();
  ObserverId id = impl_->nextId++;
  impl_->observers.emplace(id, Impl::Entry{name, std::make_shared<NotificationHandler>(std::move(handler))});
  return id;
}

void DistributedNotificationCenter::removeObserver(ObserverId id) {
  std::string name;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->observers.find(id);
    if (it == impl_->observers.end()) return;
    name = it->second.name;
    impl_->observers.erase(it);
  }
  detail::journal("observer-removed " + name);
}

void DistributedNotificationCenter::post(const std::string& name, const nivola::json::Value& object,
                                         const nivola::json::Value& userInfo) {
  if (!object.is_null() && !object.is_string()) throw std::invalid_argument("notification object must be a string");
  if (!userInfo.is_null() && !userInfo.is_object())
    throw std::invalid_argument("notification user info must be an object");
  const std::optional<std::string> data = encode(name, object, userInfo);
  if (!data || data->size() > kMaxMessage) return;
  nivola::UniqueFd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return;
  int size = 1 << 20;
  ::setsockopt(s.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  for (const auto& path : socketPaths()) {
    const auto addr = nivola::SocketAddress::of(path);
    if (!addr) continue;
    if (!sendMessage(s.get(), &*addr, *data) && errno == ECONNREFUSED) {
      // Nobody is bound there any more: the process ended without cleaning up.
      ::unlink(path.c_str());
    }
  }
}

}  // namespace platform::notifications
