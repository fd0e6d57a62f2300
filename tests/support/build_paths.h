#pragma once
// The folders of the build these tests belong to, fixed when CMake configures it.
#include <filesystem>

namespace nivola::testing {

const std::filesystem::path& buildDirectory();   // the top of the build tree
const std::filesystem::path& distDirectory();    // the deliverables as they ship (build/dist)
const std::filesystem::path& sourceDirectory();  // the top of the source tree
const std::filesystem::path& platformSimPath();  // the platform-sim program (tests depend on it)

}  // namespace nivola::testing
