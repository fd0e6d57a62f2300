#include "finder_tools/errors.h"

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <base/json.h>
#include <platform/files.h>

namespace finder_tools {

// Why a system call failed, in the words of the tools' other messages.
std::string failureReason(int error) {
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

std::string failureDetail(const std::exception& error) {
  if (const auto* file = dynamic_cast<const platform::files::FileError*>(&error)) {
    const std::string reason = failureReason(file->errorNumber());
    return file->path().empty() ? reason : reason + "（" + file->path() + "）";
  }
  return error.what();
}

std::string compactJSON(const nlohmann::json& value) {
  try {
    return nivola::json::dumpCompact(value);
  } catch (const std::exception& error) {
    throw EncodingError(error.what());
  }
}

nlohmann::json parseJSON(std::string_view text) {
  std::optional<nlohmann::json> value = nivola::json::parse(text);
  if (!value) throw DecodingError("not one valid JSON text");
  return std::move(*value);
}

}  // namespace finder_tools
