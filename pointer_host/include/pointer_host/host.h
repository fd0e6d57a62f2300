#pragma once
// NivolaPointerHost: applies an animated pointer skin to the system cursors for as long as the
// desktop application wants and always puts the saved cursors back, through a watchdog copy of
// itself when the host dies. The whole program lives here, apart from main, so tests, fuzzers
// and benchmarks drive exactly what it runs.
#include <string>

namespace nivola::pointer_host {

inline constexpr const char* kUsage = "Usage: NivolaPointerHost --apply config.json | --restore directory | --probe";
inline constexpr const char* kPreflightName = "com.orvane.nivola.preflight";
inline constexpr const char* kWatchReadyName = "watch-ready";
inline constexpr std::size_t kMaxConfigBytes = 32 * 1024 * 1024;

// "指针工作目录权限无效" unless the directory itself (not a link) belongs to the real user and has
// none of the group or other permission bits.
void ownedDirectory(const std::string& directory);

// The per-user lock file "nivola-global-pointer-<uid>.lock" in a folder only the user can write:
// the user's runtime folder, else the temporary folder when it is the user's own, else home.
std::string lockPath();

// Keeps freed heap memory in the process instead of handing it back at once: an apply makes
// and drops megabytes of frames and strips, and on a virtual machine every page given back and
// faulted in again costs more than the drawing. Called by main before run.
void keepHeapMemory();

// The program: command line, the private interface, and --probe, --apply, --restore or --watch.
// Prints on the standard streams and returns the exit status (0, or 1 for every failure).
int run(int argc, const char* const* argv);

}  // namespace nivola::pointer_host
