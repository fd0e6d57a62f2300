// The librime modules an engine starts, shared by the engine and the start-up benchmark so both
// start librime the same way.
#pragma once

namespace orvane {

// librime's modules in start-up order, null-terminated, for RimeTraits::modules.
const char** rimeModules();

// Keeps the learning module's object, and so its load-time registration, in the link (the
// others' objects are linked whole with the engine).
void requireOwnModules();

}  // namespace orvane
