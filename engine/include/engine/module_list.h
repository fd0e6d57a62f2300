// The librime modules an engine starts, shared by the engine and the start-up benchmark so both
// start librime the same way.
#pragma once

namespace orvane {

// librime's modules in start-up order, null-terminated, for RimeTraits::modules.
const char** rimeModules();

// Keeps the objects of our own modules, and so their load-time registration, in the link.
void requireOwnModules();

}  // namespace orvane
