#pragma once
// The two ToolCore reads the attribute branches need, the digests of a file and a picture decoded
// within the image limits, as ToolCore::hash and ToolCore::image give them.
#include <filesystem>
#include <string>

#include <platform/images.h>

#include "finder_core/tool_core.h"

namespace nivola_tools::detail {

// "MD5: …\nSHA1: …\nSHA256: …\nSHA512: …", lowercase hex; the file is read once, 1 MiB at a time.
std::string hash(const finder_tools::ToolCore& core, const std::filesystem::path& url);
// The first image of the file, orientation applied; ToolFailure "无法读取图片", "图片尺寸过大或无效"
// or "无法解码图片".
platform::images::Bitmap image(const finder_tools::ToolCore& core, const std::filesystem::path& url);

}  // namespace nivola_tools::detail
