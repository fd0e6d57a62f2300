// The librime modules and start-up values an engine starts with, shared by the engine and the
// start-up benchmarks so both start librime the same way.
#pragma once

#include <rime_api.h>

namespace orvane {

// librime's modules in start-up order, null-terminated, for RimeTraits::modules.
const char** rimeModules();

// Keeps the learning module's object, and so its load-time registration, in the link (the
// others' objects are linked whole with the engine).
void requireOwnModules();

// The traits for setup and initialize: the given folders, our distribution and modules, errors
// and worse logged. The traits point at the strings given, which must outlive their use.
RimeTraits rimeTraits(const char* sharedDataDir, const char* userDataDir, const char* logDir);

}  // namespace orvane
