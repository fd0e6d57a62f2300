// The scene files over a real session: the state file carries the active session's metadata and
// the command file's commands reach it through QKSceneCommand, as the process shell wires them.
#include "platform/clock.h"
#include "scene_files/scene_files.h"
#include "session_fixture.h"

namespace orvane::testing {
namespace {

TEST_F(SessionTest, CommandFileReachesTheActiveSession) {
  const auto session = makeSession();
  const auto client = makeClient();
  session->activate(client);
  const std::int64_t now = 1'700'000'000'000;
  platform::testing::setWallClockMillis(now);
  const fs::path folder = nivola::testing::makeTemporaryFolder();
  scene::SceneCommandReader reader((folder / "scene-command.json").string(),
                                   [](const std::string& command) { QKSceneCommand(command); });
  auto command = [&](const std::string& id, const char* name, std::uint64_t context) {
    nivola::testing::writeFile(
        folder / "scene-command.json",
        json{{"version", 1}, {"id", id}, {"command", name}, {"context", context}, {"expires", now + 1000}}.dump());
    return reader.tick(scene::currentSceneMetadata(true, QKSceneMetadata()), now);
  };
  EXPECT_EQ(command("1", "width", session->context()), std::optional<std::string>("width"));
  EXPECT_TRUE(session->isFullWidth());
  // A command for an earlier activation is not the active session's.
  EXPECT_EQ(command("2", "width", session->context() - 1), std::nullopt);
  EXPECT_TRUE(session->isFullWidth());
  EXPECT_EQ(command("3", "keyboard", session->context()), std::optional<std::string>("keyboard"));
  EXPECT_EQ(session->inputTools().mode(), "keyboard");
  // Not selected: the metadata is not visible and the command is refused.
  nivola::testing::writeFile(
      folder / "scene-command.json",
      json{{"version", 1}, {"id", "4"}, {"command", "mode"}, {"context", session->context()}, {"expires", now + 1000}}
          .dump());
  EXPECT_EQ(reader.tick(scene::currentSceneMetadata(false, QKSceneMetadata()), now), std::nullopt);
  EXPECT_TRUE(session->chinese());
}

TEST_F(SessionTest, StateFileCarriesTheSessionsMetadata) {
  const auto session = makeSession();
  const auto client = makeClient();
  type(*session, client, "nihao ");
  session->sceneCommand("width");
  const fs::path folder = nivola::testing::makeTemporaryFolder();
  scene::SceneStateWriter writer((folder / "scene-state.json").string());
  ASSERT_TRUE(writer.tick(scene::currentSceneMetadata(true, QKSceneMetadata()), 10));
  const json written = json::parse(nivola::testing::readFile(folder / "scene-state.json"));
  EXPECT_EQ(written.at("status"), 128 + 64 + 8 + 2 + 1);
  EXPECT_EQ(written.at("context"), session->context());
  EXPECT_EQ(written.at("commitCount"), 2);
  EXPECT_EQ(written.at("pulse"), 5);
  EXPECT_EQ(written.at("group"), 1);
  EXPECT_EQ(written.at("zone"), 1);  // "o"
  EXPECT_EQ(nivola::testing::fileMode(folder / "scene-state.json"), 0600u);
}

}  // namespace
}  // namespace orvane::testing
