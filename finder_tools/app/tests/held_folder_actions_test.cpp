// The actions that read or make something at an item's place: each holds the item's folder once,
// so a folder swapped for a link afterwards leads nowhere else, and what they make from an item is
// no more open to others than the item.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "finder_tools/actions.h"
#include "finder_tools/errors.h"
#include "finder_tools/tool_core.h"
#include "nivola_tools/dialogs.h"
#include "nivola_tools/dispatcher.h"
#include "platform/bundle.h"
#include "platform/images.h"
#include "platform/testing.h"
#include "platform/workspace.h"
#include "scripted_dialogs.h"
#include "test_support.h"
#include "tools_fixture.h"

namespace fs = std::filesystem;
namespace images = platform::images;
using finder_tools::FinderRequest;

namespace {

class HeldFolderActionsTest : public nivola_tools::testing::ToolsFixture {
 protected:
  HeldFolderActionsTest() : ToolsFixture("held") {}

  void TearDown() override {
    platform::testing::setBeforeRenameHook(nullptr);
    platform::testing::forceCrossDeviceMoves(false);
    core.webpEncoder = nullptr;
  }

  // A PNG picture, with exactly `mode`.
  static void picture(const fs::path& path, mode_t mode = 0644) {
    images::Bitmap bitmap = images::Bitmap::blank(8, 8);
    std::fill(bitmap.pixels.begin(), bitmap.pixels.end(), std::uint8_t{200});
    nivola::testing::writeFile(path, images::encodePng(bitmap), mode);
  }

  static std::string done(const std::string& action) {
    return "已完成 " + std::string(finder_tools::actionTitle(action)) + "（1 项）";
  }

  // Every entry below the folder (links not followed) with its mode, content and Finder
  // information: what another account's folder must still hold afterwards.
  static std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const fs::path& path = entry.path();
      std::string seen = std::to_string(nivola::testing::fileMode(path));
      if (entry.is_regular_file() && !entry.is_symlink()) seen += " " + nivola::testing::readFile(path);
      char info[64];
      const ssize_t n = ::lgetxattr(path.c_str(), "user.com.apple.FinderInfo", info, sizeof info);
      if (n > 0) seen += " info " + std::string(info, static_cast<std::size_t>(n));
      if (platform::testing::customIconFile(path.string())) seen += " icon";
      entries[fs::relative(path, folder).string()] = seen;
    }
    return entries;
  }

  // The request's message, or "failure: " and what stopped it, as the answer words it.
  std::string answer(const FinderRequest& request) {
    try {
      return nivola_tools::run(core, request, false);
    } catch (const std::exception& error) {
      return "failure: " + finder_tools::failureDetail(error);
    }
  }

  // A link at `folder`/`name` to `target`, put there by another account: by nobody where we are
  // root (through a descriptor of the folder, which it may write in), by us otherwise. The folder
  // is open to everyone's writes either way.
  static void plantLink(const fs::path& target, const fs::path& folder, const std::string& name) {
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    if (::geteuid() != 0) {
      fs::create_symlink(target, folder / name);
      return;
    }
    const int at = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(3);
      ::_exit(::symlinkat(target.c_str(), at, name.c_str()) == 0 ? 0 : 4);
    }
    ::close(at);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  static std::string unzipped(const fs::path& archive, const std::string& member) {
    return nivola::testing::runProgram({"/usr/bin/unzip", "-p", archive.string(), member}).out;
  }
};

}  // namespace

TEST_F(HeldFolderActionsTest, AFolderSwappedForALinkAfterTheChecksLeadsNowhereElse) {
  // Once an action has checked the item's folder `d`, `d` is swapped for a link to another folder
  // that holds an item of the same name: what the action makes or changes is in the folder it
  // checked (now "d-moved"), and the other folder keeps exactly what it held.
  struct Row {
    const char* name;
    bool folderItem;  // the item is the folder "Documents", else the picture "pic.png"
    std::function<FinderRequest()> request;
    std::string answer;  // the request's message
    std::string made;    // what appears in the checked folder ("" when nothing new does)
    std::function<void(const fs::path& checked)> check;  // more to hold the checked folder to
  };
  const fs::path d = root / "d", moved = root / "d-moved", other = root / "other";
  const auto on = [&](const char* action, std::optional<std::string> value = std::nullopt) {
    return [&, action, value] { return FinderRequest{action, {(d / "pic.png").string()}, std::nullopt, value}; };
  };
  const auto onFolder = [&](const char* action, std::optional<std::string> value = std::nullopt) {
    return [&, action, value] { return FinderRequest{action, {(d / "Documents").string()}, std::nullopt, value}; };
  };
  const std::vector<Row> rows = {
      {"png", false, on("png"), done("png"), "pic 2.png", nullptr},
      {"jpeg", false, on("jpeg"), done("jpeg"), "pic.jpg", nullptr},
      {"webp", false, on("webp"), done("webp"), "pic.webp", nullptr},
      {"webp through the installed encoder", false,
       [&] {
         core.webpEncoder = [](const fs::path& from, const fs::path& to) {
           nivola::testing::writeFile(to, "encoded " + std::to_string(nivola::testing::readFile(from).size()));
         };
         return FinderRequest{"webp", {(d / "pic.png").string()}};
       },
       done("webp"), "pic.webp", nullptr},
      {"icns", false, on("icns"), done("icns"), "pic.icns", nullptr},
      {"mac-iconset", false, on("mac-iconset"), done("mac-iconset"), "pic.iconset",
       [](const fs::path& checked) { EXPECT_TRUE(fs::is_regular_file(checked / "pic.iconset" / "icon_16x16.png")); }},
      {"ios-iconset", false, on("ios-iconset"), done("ios-iconset"), "pic.appiconset",
       [](const fs::path& checked) { EXPECT_TRUE(fs::is_regular_file(checked / "pic.appiconset" / "Contents.json")); }},
      {"folder-from-name", false, on("folder-from-name"), done("folder-from-name"), "pic", nullptr},
      {"folder-label", false, on("folder-label", "red"), done("folder-label"), "",
       [&](const fs::path& checked) { EXPECT_EQ(core.label(checked / "pic.png"), 6); }},
      {"folder-icon", true, onFolder("folder-icon", "red"), done("folder-icon"), "",
       [](const fs::path& checked) {
         EXPECT_TRUE(platform::testing::customIconFile((checked / "Documents").string()));
       }},
      {"compress", true, onFolder("compress"), done("compress"), "归档.zip",
       [&](const fs::path& checked) { EXPECT_EQ(unzipped(checked / "归档.zip", "Documents/secret.txt"), "mine"); }},
      {"new-file docx", false,
       [&] {
         dialogs.press(0);
         return FinderRequest{"new-file", {}, d.string(), "docx"};
       },
       "已创建 未命名.docx", "未命名.docx", nullptr},
  };
  platform::testing::setBeforeRenameHook(nivola::testing::swapArmedFolder);
  for (const bool crossDevice : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (crossDevice ? " across file systems" : ""));
      fs::remove_all(d);
      fs::remove_all(moved);
      fs::remove_all(other);
      core.webpEncoder = nullptr;
      for (const fs::path& folder : {d, other}) {
        const bool mine = folder == d;
        if (row.folderItem) {
          nivola::testing::writeFile(folder / "Documents" / "secret.txt", mine ? "mine" : "theirs");
        } else {
          picture(folder / "pic.png");
        }
      }
      const std::map<std::string, std::string> before = snapshot(other);
      const FinderRequest request = row.request();
      nivola::testing::armFolderSwap(d, other);
      platform::testing::forceCrossDeviceMoves(crossDevice);
      EXPECT_EQ(outcome(request), row.answer);
      platform::testing::forceCrossDeviceMoves(false);
      EXPECT_FALSE(nivola::testing::folderSwapArmed()) << "no swap";
      nivola::testing::armFolderSwap({}, {});
      EXPECT_EQ(snapshot(other), before);
      if (!row.made.empty()) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(moved / row.made)));
      }
      if (row.check) row.check(moved);
    }
  }
}

TEST_F(HeldFolderActionsTest, WhatIsMadeFromAnItemIsNoMoreOpenThanTheItem) {
  // A link others could have put in place is not followed to a picture of ours, and a file made
  // from an item gives group and others no read permission the item denies them.
  struct Row {
    const char* name;
    const char* action;
    std::function<fs::path(const fs::path& at)> item;  // made in the folder `at`
    std::string answer;
    std::string made;  // "" when nothing may be made
    mode_t mode;       // of what was made
  };
  const fs::path mine = root / "mine";
  const auto privatePicture = [&](const fs::path& at) {
    picture(at / "pic.png", 0600);
    return at / "pic.png";
  };
  const auto ordinaryPicture = [&](const fs::path& at) {
    picture(at / "pic.png", 0644);
    return at / "pic.png";
  };
  // Another account could have put it there: its folder is open to everyone's writes.
  const auto planted = [&](const fs::path& at) {
    picture(mine / "secret.png", 0600);
    ::chmod(at.c_str(), 0777);
    fs::create_symlink(mine / "secret.png", at / "pic.png");
    return at / "pic.png";
  };
  // Ours alone: followed.
  const auto ownLink = [&](const fs::path& at) {
    picture(mine / "shown.png", 0644);
    fs::create_symlink(mine / "shown.png", at / "pic.png");
    return at / "pic.png";
  };
  const auto privateFile = [&](const fs::path& at) {
    nivola::testing::writeFile(at / "notes.txt", "notes", 0600);
    return at / "notes.txt";
  };
  const auto privateFolder = [&](const fs::path& at) {
    nivola::testing::writeFile(at / "Documents" / "a.txt", "a", 0644);
    ::chmod((at / "Documents").c_str(), 0700);
    return at / "Documents";
  };
  const auto privateInside = [&](const fs::path& at) {
    nivola::testing::writeFile(at / "Documents" / "deep" / "secret.txt", "secret", 0600);
    return at / "Documents";
  };
  const auto ordinaryFolder = [&](const fs::path& at) {
    nivola::testing::writeFile(at / "Documents" / "a.txt", "a", 0644);
    return at / "Documents";
  };
  const std::vector<Row> rows = {
      {"a planted link, jpeg", "jpeg", planted, "failure: 无法读取图片", "", 0},
      {"a planted link, png", "png", planted, "failure: 无法读取图片", "", 0},
      {"a planted link, webp", "webp", planted, "failure: 无法读取图片", "", 0},
      {"a planted link, icns", "icns", planted, "failure: 无法读取图片", "", 0},
      {"a planted link, mac-iconset", "mac-iconset", planted, "failure: 无法读取图片", "", 0},
      {"a link of our own, jpeg", "jpeg", ownLink, done("jpeg"), "pic.jpg", 0644},
      {"a private picture, jpeg", "jpeg", privatePicture, done("jpeg"), "pic.jpg", 0600},
      {"a private picture, png", "png", privatePicture, done("png"), "pic 2.png", 0600},
      {"a private picture, webp", "webp", privatePicture, done("webp"), "pic.webp", 0600},
      {"a private picture, icns", "icns", privatePicture, done("icns"), "pic.icns", 0600},
      {"a private picture, mac-iconset", "mac-iconset", privatePicture, done("mac-iconset"), "pic.iconset", 0700},
      {"a private picture, ios-iconset", "ios-iconset", privatePicture, done("ios-iconset"), "pic.appiconset", 0700},
      {"an ordinary picture, jpeg", "jpeg", ordinaryPicture, done("jpeg"), "pic.jpg", 0644},
      {"an ordinary picture, icns", "icns", ordinaryPicture, done("icns"), "pic.icns", 0644},
      {"an ordinary picture, mac-iconset", "mac-iconset", ordinaryPicture, done("mac-iconset"), "pic.iconset", 0755},
      {"a private file, compress", "compress", privateFile, done("compress"), "归档.zip", 0600},
      {"a private folder, compress", "compress", privateFolder, done("compress"), "归档.zip", 0600},
      {"a private file in a folder, compress", "compress", privateInside, done("compress"), "归档.zip", 0600},
      {"an ordinary folder, compress", "compress", ordinaryFolder, done("compress"), "归档.zip", 0644},
  };
  const fs::path at = root / "at";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(at);
    fs::remove_all(mine);
    nivola::testing::makeFolder(at, 0755);
    nivola::testing::makeFolder(mine, 0700);
    const fs::path item = row.item(at);
    std::vector<std::string> had;
    for (const auto& entry : fs::directory_iterator(at)) had.push_back(entry.path().filename().string());
    EXPECT_EQ(outcome({row.action, {item.string()}}), row.answer);
    if (row.made.empty()) {
      std::vector<std::string> has;
      for (const auto& entry : fs::directory_iterator(at)) has.push_back(entry.path().filename().string());
      EXPECT_EQ(has, had);
      continue;
    }
    ASSERT_TRUE(fs::exists(at / row.made));
    EXPECT_EQ(nivola::testing::fileMode(at / row.made), row.mode);
    if (fs::is_directory(at / row.made)) {
      // The pictures in a set are files made from the item too.
      for (const auto& entry : fs::directory_iterator(at / row.made))
        EXPECT_EQ(nivola::testing::fileMode(entry.path()), row.mode & 0666) << entry.path();
    }
  }
}

TEST_F(HeldFolderActionsTest, ALinkAnotherAccountPutOnTheWayIsNotFollowed) {
  // `shared` is open to everyone's writes and another account has put `d` there, a link to a
  // private folder of ours: every action that reads or makes something there refuses the link
  // as the item actions do, and the private folder keeps exactly what it held.
  struct Row {
    const char* name;
    std::function<FinderRequest()> request;
  };
  const fs::path shared = root / "shared", mine = root / "mine", d = shared / "d";
  const fs::path preview = root / "Applications" / "Preview.app";
  fs::create_directories(preview / "Contents" / "MacOS");
  platform::bundle::writePropertyList((preview / "Contents" / "Info.plist").string(),
                                      {{"CFBundleIdentifier", "com.apple.Preview"}, {"CFBundleExecutable", "App"}},
                                      platform::bundle::PlistFormat::xml);
  ASSERT_EQ(platform::workspace::registerURL(preview.string(), false), 0);
  const fs::path capture = root / "capture";
  nivola::testing::writeFile(capture, "#!/bin/sh\nprintf png > \"$2\"\n", 0755);
  core.systemTools["/usr/sbin/screencapture"] = capture;
  const fs::path templ = root / "templates" / "周报.txt";
  nivola::testing::writeFile(templ, "template");
  finder_tools::ToolPreferences preferences;
  preferences.templates = {{"周报", templ.string()}};
  core.save(preferences);

  const std::vector<Row> rows = {
      {"file-info",
       [&] {
         return FinderRequest{"file-info", {(d / "notes.txt").string()}};
       }},
      {"new-file txt",
       [&] {
         dialogs.press(0);
         return FinderRequest{"new-file", {}, d.string(), "txt"};
       }},
      {"new-file from a template",
       [&] {
         dialogs.press(0);
         return FinderRequest{"new-file", {}, d.string(), "周报（模板）"};
       }},
      {"new-file docx",
       [&] {
         dialogs.press(0);
         return FinderRequest{"new-file", {}, d.string(), "docx"};
       }},
      {"qrcode",
       [&] {
         dialogs.open({d.string()});
         return FinderRequest{"qrcode", {}, std::nullopt, "https://nivola.example/"};
       }},
      {"screenshot",
       [&] {
         dialogs.open({d.string()});
         return FinderRequest{"screenshot"};
       }},
      {"annotate",
       [&] {
         return FinderRequest{"annotate", {(d / "pic.png").string()}};
       }},
  };
  const std::string refused = "failure: 路径中有符号链接（" + d.string() + "）";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    dialogs.clear();
    fs::remove_all(shared);
    fs::remove_all(mine);
    nivola::testing::makeFolder(shared, 0755);
    nivola::testing::makeFolder(mine, 0700);
    nivola::testing::writeFile(mine / "notes.txt", "private notes", 0600);
    picture(mine / "pic.png", 0600);
    plantLink(mine, shared, "d");
    const std::map<std::string, std::string> before = snapshot(mine);
    EXPECT_EQ(answer(row.request()), refused);
    EXPECT_EQ(snapshot(mine), before);
  }

  // Without the link, the same file is read where it is: its digests are shown.
  fs::remove(d);
  nivola::testing::makeFolder(d, 0755);
  nivola::testing::writeFile(d / "notes.txt", "abc", 0600);
  dialogs.clear();
  dialogs.press(0);
  EXPECT_EQ(answer({"file-info", {(d / "notes.txt").string()}}), "已完成 文件信息与校验值（1 项）");
  EXPECT_NE(dialogs.shown().back().informativeText.find("\nMD5: 900150983cd24fb0d6963f7d28e17f72\n"),
            std::string::npos);
}
