#include <unistd.h>

#include <atomic>
#include <cctype>

#include "files_detail.h"
#include "platform/files.h"
#include "platform/testing.h"

namespace platform::testing {
namespace {

std::atomic<void (*)(const std::string&)> gRenameHook{nullptr};
std::atomic<void (*)(const std::string&)> gCopyModesHook{nullptr};

// A destination reached through a held folder's descriptor ("/proc/self/fd/N/name"), named by the
// folder's path as the test knows it.
std::string byPath(const std::string& path) {
  static const std::string kThrough = "/proc/self/fd/";
  if (path.rfind(kThrough, 0) != 0) return path;
  std::size_t end = kThrough.size();
  while (end < path.size() && std::isdigit(static_cast<unsigned char>(path[end]))) ++end;
  if (end == kThrough.size() || (end < path.size() && path[end] != '/')) return path;
  const std::optional<std::string> folder = files::readLink(path.substr(0, end));
  if (!folder || folder->empty() || folder->front() != '/') return path;
  return files::joinPath(*folder, path.substr(end));
}

void renameHookByPath(const std::string& destination) {
  if (auto hook = gRenameHook.load()) hook(byPath(destination));
}

void copyModesHookByPath(const std::string& copy) {
  if (auto hook = gCopyModesHook.load()) hook(byPath(copy));
}

}  // namespace

void setAtomicWriteHook(void (*hook)(const std::string&)) { detail::gAtomicWriteHook.store(hook); }
void setBeforeRenameHook(void (*hook)(const std::string&)) {
  gRenameHook.store(hook);
  detail::gBeforeRenameHook.store(hook ? renameHookByPath : nullptr);
}
void setBeforeCopyModesHook(void (*hook)(const std::string&)) {
  gCopyModesHook.store(hook);
  detail::gBeforeCopyModesHook.store(hook ? copyModesHookByPath : nullptr);
}
void forceCrossDeviceMoves(bool on) { detail::gForceCrossDevice.store(on); }
void setAsideHook(void (*hook)(const std::string&)) { detail::gAsideHook.store(hook); }
void setNewFileHook(void (*hook)(const std::string&)) { detail::gNewFileHook.store(hook); }
void withoutUnnamedFiles(bool on) { detail::gNoUnnamedFiles.store(on); }
}  // namespace platform::testing
