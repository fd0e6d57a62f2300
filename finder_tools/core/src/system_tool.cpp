// ToolCore: running one system tool as a child process, and where those tools are.
#include <limits>

#include <platform/files.h>
#include <platform/process.h>

#include "base/utf8.h"
#include "finder_tools/tool_core.h"

namespace finder_tools {

namespace {
constexpr std::size_t kErrorBytes = 2000;

// The helpers lie in "Contents/Helpers" of the bundle whose "Contents/MacOS" holds the program.
std::filesystem::path helper(std::string_view name) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::filesystem::path("/usr/libexec/nivola") / name;
  return self.parent_path().parent_path() / "Helpers" / name;
}

}  // namespace

std::map<std::string, std::filesystem::path, std::less<>> defaultSystemTools() {
  return {
      {"/usr/bin/zip", "/usr/bin/zip"},
      {"/usr/bin/iconutil", helper("nivola-iconutil")},
      {"/usr/bin/ditto", helper("nivola-ditto")},
      {"/usr/sbin/screencapture", platform::files::fixedSystemPath("/usr/sbin/screencapture")},
  };
}

void ToolCore::process(const std::string& tool, const std::vector<std::string>& arguments,
                       const std::optional<Path>& directory) const {
  namespace process = platform::process;
  const auto mapped = systemTools.find(tool);
  const std::string program = mapped != systemTools.end() ? mapped->second.string() : tool;
  process::SpawnOptions options;
  options.arguments = arguments;
  if (directory) options.workingDirectory = directory->string();
  // A tool never reads the tools' own input (in --stdin mode that is the request pipe).
  options.input = process::Stdio::null;
  options.output = process::Stdio::null;
  options.error = process::Stdio::pipe;
  // A tool left running by a tools process that was killed would go on writing where nobody
  // waits for it any more; a group of its own, so that a quit ends what it started too.
  options.endsWithCaller = true;
  options.newSession = true;
  std::optional<process::Process> started;
  try {
    started.emplace(process::Process::spawn(program, options));
  } catch (const std::system_error&) {
    throw ToolFailure("无法启动系统工具：" + tool);
  }
  process::Process& child = *started;
  // No time limit: the interactive tools (a screen capture) wait for the user as long as it takes,
  // but a quit ends the tool and the request.
  std::string error;
  if (process::waitReading(child, std::numeric_limits<double>::infinity(), error, kErrorBytes) !=
      platform::runloop::RunLoop::Waited::done) {
    child.endGroup();
    throw ToolCancelled();
  }
  const process::ExitStatus status = child.wait();
  if (status.success()) return;
  // A tool that says nothing (or nothing readable) still gets a message the user can read.
  const bool silent = error.find_first_not_of(" \t\r\n") == std::string::npos;
  if (silent || !nivola::utf8::isValid(error)) throw ToolFailure("系统工具执行失败");
  throw ToolFailure(error);
}

}  // namespace finder_tools
