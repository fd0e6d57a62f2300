#pragma once
// The test library: see the headers below. Test programs get it through nivola_add_tests.
#include <filesystem>

#include "build_paths.h"
#include "error_message.h"
#include "program_runner.h"
#include "test_files.h"

namespace nivola::testing {
// The temporary HOME this test process runs under (also in $HOME).
const std::filesystem::path& testHome();
}  // namespace nivola::testing
