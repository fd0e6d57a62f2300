#pragma once
// Session operations that librime 1.8.5's C API lacks, written over its C++ classes.

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::rimeops {

// Replaces the raw input of the session's context; the caret moves to its end.
bool setInput(std::uint64_t session, const std::string& input);

// Turns the current menu one page of the schema's page size forward or back. False when there
// is no menu or no page in that direction.
bool changePage(std::uint64_t session, bool backward);

// Highlights a candidate of the current menu by its index in the whole list, clamped to the
// last available one. False when there is no menu.
bool highlightCandidate(std::uint64_t session, std::size_t index);

}  // namespace orvane::rimeops
