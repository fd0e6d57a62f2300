#pragma once
#include <filesystem>

namespace nivola::testing {
// The temporary HOME this test process runs under (also in $HOME).
const std::filesystem::path& testHome();
}
