#pragma once
// Points where tests step into the file operations (platform::testing sets them); all empty in
// production.
#include <atomic>
#include <string>

namespace platform::detail {

// Inside writeFileAtomic once the temporary file is written, before it is renamed.
extern std::atomic<void (*)(const std::string&)> gAtomicWriteHook;
// In moveItem/copyItem just before the final no-replace rename.
extern std::atomic<void (*)(const std::string&)> gBeforeRenameHook;
// Makes moveItem act as if source and destination were on different file systems.
extern std::atomic<bool> gForceCrossDevice;
// A move across file systems, right after it took an entry of the source aside to remove it.
extern std::atomic<void (*)(const std::string&)> gAsideHook;

}  // namespace platform::detail
