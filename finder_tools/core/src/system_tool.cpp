// ToolCore: running one system tool as a child process.
#include <platform/process.h>

#include "base/utf8.h"
#include "finder_core/tool_core.h"

namespace finder_tools {

namespace {
constexpr std::size_t kErrorBytes = 2000;
}  // namespace

void ToolCore::process(const std::string& tool, const std::vector<std::string>& arguments,
                       const std::optional<Path>& directory) const {
  namespace process = platform::process;
  process::SpawnOptions options;
  options.arguments = arguments;
  if (directory) options.workingDirectory = directory->string();
  // A tool never reads the tools' own input (in --stdin mode that is the request pipe).
  options.input = process::Stdio::null;
  options.output = process::Stdio::null;
  options.error = process::Stdio::pipe;
  process::Process child = process::Process::spawn(tool, options);
  // Read to the end before waiting, so a tool that writes much to standard error never blocks.
  std::string error = process::readAll(child.errorFd());
  const process::ExitStatus status = child.wait();
  if (status.success()) return;
  error.resize(std::min(error.size(), kErrorBytes));
  if (!nivola::utf8::isValid(error)) throw ToolFailure("系统工具执行失败");
  throw ToolFailure(error);
}

}  // namespace finder_tools
