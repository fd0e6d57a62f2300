#pragma once
// What platform-sim's command files share: one entry point per area of commands and the few
// helpers they all use. Each entry point gets the whole command line (args[0] is the command)
// and returns the exit status.
#include <string>
#include <vector>

#include "base/json.h"

namespace platform_sim {

namespace json = nivola::json;

// The usage text on standard error; returns the status of a usage error.
int usage();

// One value as a compact JSON line on standard output.
void print(const json::Value& value);

// A whole decimal number given on the command line; anything else is a usage error.
struct UsageError {};
int intArgument(const std::string& text);

// path, keys, areas, get, set, unset, write, reset, system-path.
int runState(const std::vector<std::string>& args);
// post, listen.
int runNotifications(const std::vector<std::string>& args);
int runApps(const std::vector<std::string>& args);
int runWorkspace(const std::vector<std::string>& args);
int runCursors(const std::vector<std::string>& args);
int runCodesign(const std::vector<std::string>& args);
int runInputSources(const std::vector<std::string>& args);
int runImk(const std::vector<std::string>& args);
int runEvents(const std::vector<std::string>& args);
int runFinder(const std::vector<std::string>& args);
int runDialogs(const std::vector<std::string>& args);
int runServices(const std::vector<std::string>& args);
int runShare(const std::vector<std::string>& args);

}  // namespace platform_sim
