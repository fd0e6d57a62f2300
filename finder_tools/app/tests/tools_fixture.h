#pragma once
// The common ground of the NivolaTools tests: a ToolCore on fresh preferences in the test HOME, a
// clean working folder below it, scripted dialogs, and the outcome of running a request.
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "finder_tools/tool_core.h"
#include "nivola_tools/dispatcher.h"
#include "platform/state.h"
#include "scripted_dialogs.h"
#include "test_support.h"

namespace nivola_tools::testing {

class ToolsFixture : public ::testing::Test {
 protected:
  explicit ToolsFixture(const std::string& folder) : root(home / folder) {}

  const std::filesystem::path home = std::filesystem::canonical(nivola::testing::testHome());
  const std::filesystem::path root;
  ToolCore core{home / "prefs" / "preferences.json"};
  ScriptedDialogs dialogs;

  void SetUp() override {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    core.save({});
    // The bundle's own tools, as the program finds them beside itself.
    const std::filesystem::path helpers = nivola::testing::distDirectory() / "Nivola Tools.app/Contents/Helpers";
    core.systemTools["/usr/bin/iconutil"] = helpers / "nivola-iconutil";
    core.systemTools["/usr/bin/ditto"] = helpers / "nivola-ditto";
  }

  std::filesystem::path file(const std::string& name, const std::string& text = "x") {
    std::filesystem::create_directories((root / name).parent_path());
    std::ofstream(root / name) << text;
    return root / name;
  }
  std::filesystem::path folder(const std::string& name) {
    std::filesystem::create_directories(root / name);
    return root / name;
  }

  // Leaves the pasteboard unwritable: its state file no longer counts as the user's own.
  static void spoilPasteboard() {
    nivola::testing::writeFile(platform::state::ensureDirectory() + "/pasteboard.json", "{}", 0644);
  }

  // The request's message, or "failure: " / "error: " and what stopped it.
  std::string outcome(const finder_tools::FinderRequest& request, bool trusted = false) {
    try {
      return run(core, request, trusted);
    } catch (const finder_tools::ToolFailure& error) {
      return "failure: " + error.message;
    } catch (const std::exception& error) {
      return std::string("error: ") + error.what();
    }
  }
};

}  // namespace nivola_tools::testing
