// The text a user reads for a request that failed.
#include <cerrno>
#include <system_error>

#include <platform/files.h>

#include "finder_tools/actions.h"
#include "nivola_tools/dialogs.h"
#include "nivola_tools/dispatcher.h"

namespace nivola_tools {

namespace {

namespace files = platform::files;

// A move that had to leave items at the source names this many of them.
constexpr std::size_t kLeftoversNamed = 10;

// The action's title without a trailing "…" ("彻底删除…" → "彻底删除"); "操作" for none.
std::string subject(std::string_view action) {
  std::string title = finder_tools::isToolAction(action) ? finder_tools::actionTitle(action) : "";
  constexpr std::string_view kEllipsis = "…";
  if (title.ends_with(kEllipsis)) title.resize(title.size() - kEllipsis.size());
  return title.empty() ? "操作" : title;
}

}  // namespace

std::string failureMessage(const std::exception& error, std::string_view action) {
  const std::string what = subject(action);
  if (const auto* failure = dynamic_cast<const finder_tools::ToolFailure*>(&error)) {
    return failure->message.empty() ? what + "失败" : failure->message;
  }
  if (dynamic_cast<const finder_tools::DecodingError*>(&error)) return "请求格式无效";
  if (const auto* incomplete = dynamic_cast<const files::MoveIncomplete*>(&error)) {
    std::string message = what + "未完成：已复制到 " + incomplete->destination() + "，以下项目仍留在原处，请核对：";
    const std::vector<std::string>& left = incomplete->leftovers();
    for (std::size_t i = 0; i < left.size() && i < kLeftoversNamed; ++i) message += "\n" + left[i];
    if (left.size() > kLeftoversNamed) message += "\n……另有 " + std::to_string(left.size() - kLeftoversNamed) + " 项";
    return message;
  }
  if (const auto* workspace = dynamic_cast<const WorkspaceError*>(&error)) {
    const platform::workspace::Error& failed = workspace->error;
    if (failed.domain == "NSPOSIXErrorDomain")
      return what + "失败：" + finder_tools::failureReason(static_cast<int>(failed.code));
    return what + "失败：无法完成操作（" + (failed.domain.empty() ? std::string("NSCocoaErrorDomain") : failed.domain) +
           " 错误 " + std::to_string(failed.code) + "）";
  }
  if (const auto* file = dynamic_cast<const files::FileError*>(&error)) {
    const std::string message = what + "失败：" + finder_tools::failureReason(file->errorNumber());
    return file->path().empty() ? message : message + "（" + file->path() + "）";
  }
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    return what + "失败：" + finder_tools::failureReason(system->code().value());
  }
  // Nothing the tools know better: the detail stays, after the words saying what failed.
  const std::string detail = error.what();
  return detail.empty() ? what + "失败" : what + "失败：" + detail;
}

}  // namespace nivola_tools
