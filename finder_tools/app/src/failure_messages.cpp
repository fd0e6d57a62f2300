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

// Why a system call failed, in the words of the tools' other messages.
std::string reason(int error) {
  switch (error) {
    case ENOENT: return "项目不存在";
    case EACCES:
    case EPERM: return "没有权限";
    case EEXIST: return "已有同名项目";
    case ENOSPC: return "磁盘空间不足";
    case EDQUOT: return "超出磁盘配额";
    case EROFS: return "磁盘为只读";
    case EXDEV: return "不能在不同磁盘之间移动";
    case ENOTEMPTY: return "文件夹不是空的";
    case EISDIR: return "这是一个文件夹";
    case ENOTDIR: return "路径中有不是文件夹的项目";
    case ENAMETOOLONG: return "名称过长";
    case ELOOP: return "路径中有符号链接";
    case ENOTSUP: return "不支持此类项目";
    case EBUSY:
    case ETXTBSY: return "项目正在使用中";
    case EAGAIN: return "项目在操作期间发生了变化";
    case EIO: return "读写出错";
    case EFBIG: return "文件过大";
    case ENOMEM: return "内存不足";
    case EMFILE:
    case ENFILE: return "打开的文件过多";
    case EINVAL: return "参数无效";
    case ENOEXEC: return "无法执行该程序";
    default: return "系统错误 " + std::to_string(error);
  }
}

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
    if (failed.domain == "NSPOSIXErrorDomain") return what + "失败：" + reason(static_cast<int>(failed.code));
    return what + "失败：无法完成操作（" + (failed.domain.empty() ? std::string("NSCocoaErrorDomain") : failed.domain) +
           " 错误 " + std::to_string(failed.code) + "）";
  }
  if (const auto* file = dynamic_cast<const files::FileError*>(&error)) {
    const std::string message = what + "失败：" + reason(file->errorNumber());
    return file->path().empty() ? message : message + "（" + file->path() + "）";
  }
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    return what + "失败：" + reason(system->code().value());
  }
  // Nothing the tools know better: the detail stays, after the words saying what failed.
  const std::string detail = error.what();
  return detail.empty() ? what + "失败" : what + "失败：" + detail;
}

}  // namespace nivola_tools
