// The built NivolaTools, run as the desktop application and Finder run it.
#include <gtest/gtest.h>

#include <elf.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "base/codec.h"
#include "base/json.h"
#include "finder_tools/actions.h"
#include "finder_tools/menu_snapshot.h"
#include "finder_tools/tool_core.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/images.h"
#include "platform/notifications.h"
#include "platform/process.h"
#include "platform/runloop.h"
#include "platform/services.h"
#include "platform/state.h"
#include "platform/testing.h"
#include "platform/ui.h"
#include "test_support.h"

namespace fs = std::filesystem;
using finder_tools::FinderMenuSnapshot;
using nlohmann::json;
using platform::runloop::RunLoop;

namespace {

const fs::path& program() {
  static const fs::path path =
      nivola::testing::distDirectory() / "Nivola Tools.app" / "Contents" / "MacOS" / "NivolaTools";
  return path;
}

class ProgramTest : public ::testing::Test {
 protected:
  const fs::path home = fs::canonical(nivola::testing::testHome());
  const fs::path root = home / "program";
  finder_tools::ToolCore core{finder_tools::toolPreferencesURL()};
  std::vector<json> snapshots;
  platform::notifications::ObserverId observer = 0;

  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(root);
    core.save({});
    observer = platform::notifications::DistributedNotificationCenter::defaultCenter().addObserver(
        FinderMenuSnapshot::changed(), [this](const auto& n) { snapshots.push_back(n.object); });
    // Snapshots that earlier programs of this process posted are still on their way: let them
    // arrive and forget them, so each test counts only its own.
    RunLoop::main().runFor(0.3);
    snapshots.clear();
  }
  void TearDown() override {
    platform::notifications::DistributedNotificationCenter::defaultCenter().removeObserver(observer);
  }

  fs::path file(const std::string& name, const std::string& text = "x") {
    std::ofstream(root / name) << text;
    return root / name;
  }

  nivola::testing::ProgramResult tools(const std::vector<std::string>& arguments, const std::string& input = "",
                                       const fs::path& inputFile = {}) {
    std::vector<std::string> argv = {program().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto result = nivola::testing::runProgram(argv, {.input = input, .inputFile = inputFile, .timeout = 30});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return result;
  }
  // The tool result of one --stdin request.
  json stdinResult(const std::string& request) {
    const auto result = tools({"--stdin"}, request);
    EXPECT_NE(result.out.back(), '\n');
    return json::parse(result.out);
  }
  std::string message(const std::string& request) {
    const json result = stdinResult(request);
    return (result["ok"].get<bool>() ? "ok: " : "failed: ") + result["message"].get<std::string>();
  }
  // Waits for the snapshots already sent to arrive.
  void collectSnapshots(std::size_t atLeast) {
    RunLoop::main().runUntil([&] { return snapshots.size() >= atLeast; }, 5);
    RunLoop::main().runFor(0.1);
  }
};

}  // namespace

TEST_F(ProgramTest, BundleLayout) {
  const fs::path contents = nivola::testing::distDirectory() / "Nivola Tools.app" / "Contents";
  EXPECT_TRUE(fs::is_regular_file(contents / "Info.plist"));
  EXPECT_TRUE(fs::is_regular_file(contents / "MacOS" / "NivolaTools"));
  // The drawing backend, which the program loads the first time it draws.
  EXPECT_TRUE(fs::is_regular_file(contents / "Frameworks" / "libnivola-drawing.so"));
}

// The program draws through the backend it loads from its bundle: a preset folder icon comes out
// byte for byte as this process, which links the backend, draws it.
TEST_F(ProgramTest, DrawsWithTheBackendFromItsBundle) {
  const fs::path folder = root / "tinted";
  fs::create_directories(folder);
  const json request = {{"action", "folder-icon"}, {"paths", {folder.string()}}, {"value", "red"}};
  EXPECT_EQ(message(request.dump()), "ok: 已完成 文件夹图标（1 项）");
  const auto icon = platform::testing::customIconFile(folder.string());
  ASSERT_TRUE(icon);
  const auto red = core.folderIconPreset("red");
  ASSERT_TRUE(red);
  EXPECT_EQ(platform::files::readFile(*icon), platform::images::encodePng(red->render(4)));
}

// The backend is looked for in the program's own bundle only: a copy of the program in a bundle
// without it still carries out what draws nothing, and a folder icon fails as a refused one does.
TEST_F(ProgramTest, ABundleWithoutTheDrawingBackendDrawsNothing) {
  const fs::path contents = root / "Bare.app" / "Contents";
  fs::create_directories(contents / "MacOS");
  fs::copy_file(program(), contents / "MacOS" / "NivolaTools");
  fs::copy_file(program().parent_path().parent_path() / "Info.plist", contents / "Info.plist");
  const fs::path folder = root / "tinted";
  fs::create_directories(folder);
  const auto run = [&](const json& request) {
    const auto result = nivola::testing::runProgram({(contents / "MacOS" / "NivolaTools").string(), "--stdin"},
                                                    {.input = request.dump(), .timeout = 30});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return json::parse(result.out, nullptr, false);
  };
  const json icon = run({{"action", "folder-icon"}, {"paths", {folder.string()}}, {"value", "red"}});
  EXPECT_EQ(icon, json({{"ok", false}, {"message", "图标写入失败：tinted"}}));
  EXPECT_FALSE(platform::testing::customIconFile(folder.string()));
  const json copied = run({{"action", "copy-name"}, {"paths", {folder.string()}}});
  EXPECT_EQ(copied, json({{"ok", true}, {"message", "已完成 拷贝文件名称（1 项）"}}));
}

// The program hashes through the OpenSSL backend it loads from its bundle: a saved template is
// found by the identifier this process, which links the backend, computes (headless, the name
// asked next is cancelled; an identifier not found fails instead). A copy of the program
// in a bundle without the module fails that request with the loader's message, and still carries
// out what hashes nothing and reports its status, the saved template left out of the menu snapshot
// (which names templates by their digests).
TEST_F(ProgramTest, HashesWithTheCryptoModuleFromItsBundle) {
  const fs::path contents = nivola::testing::distDirectory() / "Nivola Tools.app" / "Contents";
  EXPECT_TRUE(fs::is_regular_file(contents / "Frameworks" / "libnivola-crypto.so"));
  const fs::path bare = root / "Bare.app" / "Contents";
  fs::create_directories(bare / "MacOS");
  fs::create_directories(bare / "Frameworks");
  fs::copy_file(program(), bare / "MacOS" / "NivolaTools");
  fs::copy_file(contents / "Info.plist", bare / "Info.plist");
  fs::copy_file(contents / "Frameworks" / "libnivola-drawing.so", bare / "Frameworks" / "libnivola-drawing.so");

  const finder_tools::SavedTemplate saved{"T", file("report.txt", "template text").string()};
  finder_tools::ToolPreferences stored;
  stored.templates = {saved};
  core.save(stored);
  const auto run = [&](const fs::path& tools, const json& request) {
    const auto result =
        nivola::testing::runProgram({tools.string(), "--stdin"}, {.input = request.dump(), .timeout = 30});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return json::parse(result.out, nullptr, false);
  };
  const auto newFile = [&](const fs::path& tools, const std::string& folder) {
    fs::create_directories(root / folder);
    return run(tools, {{"action", "new-file"},
                       {"paths", json::array()},
                       {"target", (root / folder).string()},
                       {"value", core.templateIdentifier(saved)}});
  };

  EXPECT_EQ(newFile(program(), "made"), json({{"ok", true}, {"message", "已取消"}}));

  const json failed = newFile(bare / "MacOS" / "NivolaTools", "bare");
  EXPECT_EQ(failed["ok"], false);
  const std::string prefix =
      "新建文件失败：crypto module " + (bare / "Frameworks" / "libnivola-crypto.so").string() + ": ";
  EXPECT_EQ(failed["message"].get<std::string>().substr(0, prefix.size()), prefix) << failed;
  EXPECT_TRUE(fs::is_empty(root / "bare"));
  EXPECT_EQ(run(bare / "MacOS" / "NivolaTools", {{"action", "copy-name"}, {"paths", {saved.path}}}),
            json({{"ok", true}, {"message", "已完成 拷贝文件名称（1 项）"}}));
  const auto status =
      nivola::testing::runProgram({(bare / "MacOS" / "NivolaTools").string(), "--status"}, {.timeout = 30});
  EXPECT_EQ(status.exitStatus, 0) << status.err;
  EXPECT_EQ(json::parse(status.out, nullptr, false).value("templateCount", -1), 1) << status.out;
}

// A module in the bundle that is no intact shared object is the loader's error, found before
// anything of it is mapped: the action that needs it answers its failure text and the program
// ends as it always does, never by a signal, and never waits on a FIFO put in the module's place.
TEST_F(ProgramTest, ADamagedModuleIsTheLoadersErrorNotTheProgramsEnd) {
  const fs::path contents = nivola::testing::distDirectory() / "Nivola Tools.app" / "Contents";
  struct Damage {
    const char* name;
    std::function<void(const fs::path& module, const fs::path& intact)> make;
  };
  const Damage damages[] = {
      {"truncated",
       [](const fs::path& module, const fs::path& intact) {
         fs::copy_file(intact, module);
         fs::resize_file(module, fs::file_size(intact) / 2);
       }},
      // No section headers left to refuse, and the file cut in the middle of its largest segment:
      // the loader would map the segments after it wholly past the end.
      {"cut inside a segment",
       [](const fs::path& module, const fs::path& intact) {
         std::string bytes = nivola::testing::readFile(intact);
         ElfW(Ehdr) header{};
         ASSERT_GE(bytes.size(), sizeof header);
         std::memcpy(&header, bytes.data(), sizeof header);
         ASSERT_LE(header.e_phoff + std::uint64_t{header.e_phnum} * sizeof(ElfW(Phdr)), bytes.size());
         ElfW(Phdr) largest{};
         for (std::size_t i = 0; i < header.e_phnum; ++i) {
           ElfW(Phdr) segment{};
           std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
           if (segment.p_type == PT_LOAD && segment.p_filesz > largest.p_filesz) largest = segment;
         }
         const std::uint64_t cut = largest.p_offset + largest.p_filesz / 2;
         ASSERT_GT(cut, largest.p_offset);
         header.e_shoff = 0;
         header.e_shnum = 0;
         header.e_shentsize = 0;
         header.e_shstrndx = SHN_UNDEF;
         std::memcpy(bytes.data(), &header, sizeof header);
         bytes.resize(cut);
         nivola::testing::writeFile(module, bytes, 0755);
       }},
      {"FIFO", [](const fs::path& module, const fs::path&) { ASSERT_EQ(::mkfifo(module.c_str(), 0600), 0); }},
      {"empty", [](const fs::path& module, const fs::path&) { std::ofstream{module}; }},
      {"folder", [](const fs::path& module, const fs::path&) { fs::create_directory(module); }},
      {"link to an intact copy",
       [](const fs::path& module, const fs::path& intact) {
         fs::copy_file(intact, module.string() + ".real");
         fs::create_symlink(module.string() + ".real", module);
       }},
  };
  const fs::path folder = root / "tinted";
  fs::create_directories(folder);
  const finder_tools::SavedTemplate saved{"T", file("report.txt", "template text").string()};
  finder_tools::ToolPreferences stored;
  stored.templates = {saved};
  core.save(stored);
  struct Module {
    const char* file;
    json request;
    std::function<void(const json& answer, const fs::path& module)> check;
  };
  const Module modules[] = {
      {"libnivola-drawing.so",
       {{"action", "folder-icon"}, {"paths", {folder.string()}}, {"value", "red"}},
       [&](const json& answer, const fs::path&) {
         EXPECT_EQ(answer, json({{"ok", false}, {"message", "图标写入失败：tinted"}}));
         EXPECT_FALSE(platform::testing::customIconFile(folder.string()));
       }},
      {"libnivola-crypto.so",
       {{"action", "new-file"},
        {"paths", json::array()},
        {"target", root.string()},
        {"value", core.templateIdentifier(saved)}},
       [&](const json& answer, const fs::path& module) {
         EXPECT_EQ(answer["ok"], false);
         // The action's words first, then the loader's reason for this module.
         const std::string prefix = "新建文件失败：crypto module " + module.string() + ": ";
         EXPECT_EQ(answer["message"].get<std::string>().substr(0, prefix.size()), prefix) << answer;
       }},
  };
  for (const auto& m : modules) {
    for (const auto& d : damages) {
      SCOPED_TRACE(std::string(m.file) + ", " + d.name);
      const fs::path bare = root / "Bare.app" / "Contents";
      fs::remove_all(root / "Bare.app");
      fs::create_directories(bare / "MacOS");
      fs::create_directories(bare / "Frameworks");
      fs::copy_file(program(), bare / "MacOS" / "NivolaTools");
      fs::copy_file(contents / "Info.plist", bare / "Info.plist");
      for (const char* other : {"libnivola-drawing.so", "libnivola-crypto.so"})
        if (std::string(other) != m.file) fs::copy_file(contents / "Frameworks" / other, bare / "Frameworks" / other);
      const fs::path module = bare / "Frameworks" / m.file;
      d.make(module, contents / "Frameworks" / m.file);
      const auto result = nivola::testing::runProgram({(bare / "MacOS" / "NivolaTools").string(), "--stdin"},
                                                      {.input = m.request.dump(), .timeout = 30});
      EXPECT_FALSE(result.timedOut);
      EXPECT_EQ(result.signal, 0);
      EXPECT_EQ(result.exitStatus, 0) << result.err;
      m.check(json::parse(result.out, nullptr, false), module);
    }
  }
}

TEST_F(ProgramTest, StatusReportsAndBroadcasts) {
  fs::create_directories(root / "fav");
  finder_tools::ToolPreferences stored;
  stored.favorites = {(root / "fav").string(), "/gone", (root / "fav").string() + std::string("\0x", 2)};
  stored.templates = {{"T", "/t"}};
  stored.menu.layout = "grouped";
  core.save(stored);

  // --status wins over --stdin and reads nothing.
  const auto result = tools({"--stdin", "--status"}, R"({"action":"copy-name","paths":[]})");
  ASSERT_NE(result.out.back(), '\n');
  const json status = json::parse(result.out);
  EXPECT_EQ(status.size(), 6u);
  EXPECT_EQ(status["menuPreferences"], stored.menu.toJSON());
  EXPECT_EQ(status["extensionEnabled"], false);
  EXPECT_EQ(status["webpEncoding"], true);  // the system's image encoder writes WebP
  EXPECT_EQ(status["hostBundleId"], "com.orvane.nivola.findertools");
  EXPECT_EQ(status["templateCount"], 1);
  EXPECT_EQ(status["favoriteCount"], 3);

  collectSnapshots(1);
  ASSERT_EQ(snapshots.size(), 1u);
  const auto snapshot = FinderMenuSnapshot::decode(snapshots[0]);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->favorites.size(), 1u);
  EXPECT_EQ(snapshot->templates.size(), 1u);
  EXPECT_EQ(snapshot->preferences.layout, "grouped");
}

TEST_F(ProgramTest, StatusTakesAnOversizedPreferencesFileAsDamaged) {
  finder_tools::ToolPreferences stored;
  stored.favorites = {root.string()};
  stored.templates = {{"T", "/t"}};
  const std::string text = stored.encode();
  std::ofstream(core.store, std::ios::binary)
      << text << std::string(finder_tools::maxPreferencesBytes + 1 - text.size(), ' ');
  const json status = json::parse(tools({"--status"}).out);
  EXPECT_EQ(status["favoriteCount"], 0);
  EXPECT_EQ(status["templateCount"], 0);
  EXPECT_EQ(fs::file_size(core.store), finder_tools::maxPreferencesBytes + 1);
  // The snapshot still goes out, built from the defaults.
  collectSnapshots(1);
  ASSERT_EQ(snapshots.size(), 1u);
  const auto snapshot = FinderMenuSnapshot::decode(snapshots[0]);
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->favorites.empty());
}

TEST_F(ProgramTest, StdinSizeLimit) {
  const fs::path a = file("a");
  const std::string request = R"({"action":"copy-name","paths":[")" + a.string() + R"("]})";
  std::string exact = request + std::string(131'072 - request.size(), ' ');
  EXPECT_EQ(message(exact), "ok: 已完成 拷贝文件名称（1 项）");
  EXPECT_EQ(message(exact + " "), "failed: 请求过长");
  // Much more than the limit is drained, not kept, and still answered.
  EXPECT_EQ(message(std::string(4 << 20, ' ')), "failed: 请求过长");
  // Input without end: answered once enough was drained.
  const auto endless = tools({"--stdin"}, "", "/dev/zero");
  EXPECT_FALSE(endless.timedOut);
  EXPECT_EQ(endless.out, R"({"message":"请求过长","ok":false})");
}

TEST_F(ProgramTest, StdinCheckTable) {
  const fs::path a = file("a.txt");
  const auto request = [&](const std::string& action, const std::string& extra = "") {
    return R"({"action":")" + action + R"(","paths":[")" + a.string() + "\"]" + extra + "}";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"action":"nope","paths":[]})", "failed: 未知操作"},
      {R"({"action":"copy-name","paths":[")" + (root / "missing").string() + "\"]}",
       "failed: 文件不存在或尚未下载：missing"},
      {request("copy-name", R"(,"value":")" + std::string(16'000, 'v') + "\""), "ok: 已完成 拷贝文件名称（1 项）"},
      {request("copy-name", R"(,"value":")" + std::string(16'001, 'v') + "\""), "failed: 选项内容过长"},
      {request("copy-to", R"(,"value":"somewhere")"), "failed: 目录选项无效，请从已保存的常用目录或系统目录中选择"},
      {R"({"action":"terminal","paths":[],"target":")" + root.string() + R"(","value":"xterm"})",
       "failed: 终端或编辑器选项无效"},
      {request("folder-label", R"(,"value":"pink")"), "failed: 标签颜色无效"},
      {R"({"action":"new-file","paths":[],"target":")" + root.string() + R"(","value":"template:)" +
           std::string(64, '0') + "\"}",
       "failed: 模板已移除，请重新选择"},
      {"not json", "failed: 请求格式无效"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(message(input), expected) << input.substr(0, 120);
}

// Every failure the user reads is a finished Chinese sentence naming what failed, never empty
// and never the system's own English.
TEST_F(ProgramTest, FailureAnswersAreReadableSentences) {
  const fs::path fifo = root / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto request = [](const std::string& action, const std::string& path) {
    return json{{"action", action}, {"paths", {path}}}.dump();
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      // zip skips the FIFO, says so on its standard output and ends with "nothing to do".
      {request("compress", fifo.string()), "failed: 系统工具执行失败"},
      // The process file system takes no new folder.
      {request("folder-from-name", "/proc/version"), "failed: 根据文件名新建文件夹失败：项目不存在（/proc/version 2）"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(message(input), expected) << input;
}

TEST_F(ProgramTest, CopyNameAndPathReachThePasteboard) {
  const fs::path a = file("a.txt");
  const fs::path b = file("b.txt");
  EXPECT_EQ(message(R"({"action":"copy-name","paths":[")" + a.string() + "\",\"" + b.string() + "\"]}"),
            "ok: 已完成 拷贝文件名称（2 项）");
  EXPECT_EQ(platform::ui::Pasteboard::general().string(), "a.txt\nb.txt");
  EXPECT_EQ(message(R"({"action":"copy-path","paths":[],"target":")" + a.string() + "\"}"),
            "ok: 已完成 拷贝路径（1 项）");
  EXPECT_EQ(platform::ui::Pasteboard::general().string(), a.string());
  // A successful request broadcasts the snapshot; a failed one does not.
  collectSnapshots(2);
  EXPECT_EQ(snapshots.size(), 2u);
  message(R"({"action":"nope","paths":[]})");
  RunLoop::main().runFor(0.3);
  EXPECT_EQ(snapshots.size(), 2u);
}

TEST_F(ProgramTest, AnOutsideRequestIsCancelledByTheHeadlessDialog) {
  const fs::path a = file("a.txt");
  const fs::path out = root / "out";
  fs::create_directories(out);
  core.save({{out.string()}});
  EXPECT_EQ(message(R"({"action":"move-to","paths":[")" + a.string() + R"("],"value":"favorite:)" + out.string() +
                    R"(","external":true})"),
            "ok: 已取消");
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::is_empty(out));
  // The same request from inside runs.
  EXPECT_EQ(
      message(R"({"action":"move-to","paths":[")" + a.string() + R"("],"value":"favorite:)" + out.string() + R"("})"),
      "ok: 已完成 移动文件到…（1 项）");
  EXPECT_TRUE(fs::exists(out / "a.txt"));
}

TEST_F(ProgramTest, ResidentApplicationAnswersSnapshotRequestsAndTakesURLs) {
  const fs::path a = file("a.txt");
  const std::string url = "nivola-finder://action?request=" +
                          nivola::codec::toBase64(R"({"action":"cut","paths":[")" + a.string() + "\"]}");
  platform::process::SpawnOptions options;
  options.arguments = {url};
  options.input = options.output = platform::process::Stdio::null;
  auto resident = platform::process::Process::spawn(program().string(), options);

  // One broadcast at launch, one after the URL's request (cancelled: it came from outside).
  collectSnapshots(2);
  EXPECT_GE(snapshots.size(), 2u);
  EXPECT_TRUE(core.load().cut.empty());
  const std::size_t before = snapshots.size();
  platform::notifications::DistributedNotificationCenter::defaultCenter().post(FinderMenuSnapshot::requested(), "v1");
  collectSnapshots(before + 1);
  EXPECT_EQ(snapshots.size(), before + 1);
  EXPECT_TRUE(resident.running());

  resident.terminate(SIGTERM);
  const auto status = resident.waitFor(10);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
}

TEST_F(ProgramTest, EveryActionAnswersHeadless) {
  // Headless, every dialog is cancelled: what each of these answers then.
  const std::map<std::string, std::string> expected = {
      {"extension-settings", "failed: 未找到系统设置。请手动打开：系统设置 → 通用 → 登录项与扩展。"},
      {"settings", "ok: 设置已关闭"},
      {"templates", "ok: 模板已更新"},
      {"menu-preferences", "failed: 菜单配置无效"},
      {"folder-icon", "failed: 请选择文件夹"},
      {"folder-label", "ok: 已取消"},
      {"file-info", "ok: 已完成 文件信息与校验值（1 项）"},
      {"hidden", "ok: 已完成 隐藏／显示文件（1 项）"},
      {"extension-hidden", "ok: 已完成 隐藏／显示扩展名（1 项）"},
      {"make-writable", "ok: 已完成 允许本人写入（1 项）"},
      {"repair-name", "ok: 已完成 修复乱码文件名…（1 项）"},
      {"batch-rename", "ok: 已取消"},
      {"flatten", "ok: 已取消"},
      {"trash", "ok: 已取消"},
      {"delete-permanent", "ok: 已取消"},
  };
  const fs::path item = file("item.txt");
  for (const std::string& action : finder_tools::toolActions()) {
    json request = {{"action", action}, {"paths", json::array()}};
    if (!finder_tools::isPathlessAction(action)) request["paths"].push_back(item.string());
    const std::string answer = message(request.dump());
    EXPECT_GT(answer.size(), std::string("ok: ").size()) << action;
    EXPECT_EQ(answer.find("此版本尚不支持该操作"), std::string::npos) << action;
    if (const auto it = expected.find(action); it != expected.end()) {
      EXPECT_EQ(answer, it->second) << action;
    }
  }
  EXPECT_TRUE(fs::exists(item));
}

TEST_F(ProgramTest, MediaActionsThroughStdinWithTheHeadlessDialogs) {
  platform::images::Bitmap bitmap = platform::images::Bitmap::blank(24, 24);
  std::fill(bitmap.pixels.begin(), bitmap.pixels.end(), std::uint8_t{255});
  const fs::path logo = file("logo.png", platform::images::encodePng(bitmap));
  const auto request = [&](const std::string& action, const std::string& extra = "") {
    return R"({"action":")" + action + R"(","paths":[")" + logo.string() + "\"]" + extra + "}";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      // The bundle's own icon compiler, found beside the program.
      {request("icns"), "ok: 已完成 转换 ICNS（1 项）"},
      {request("webp"), "ok: 已完成 转换 WebP（1 项）"},
      // The panel is closed as soon as it shows.
      {request("pin-image"), "ok: 已完成 贴图（1 项）"},
      {request("wallpaper"), "ok: 已完成 设为墙纸（1 项）"},
      {request("annotate"), "failed: 找不到预览应用"},
      {request("ishot"),
       "failed: 请先安装 iShot，或使用“指定应用打开”选取该应用。此入口调用已安装应用，不包含其专有授权功能。"},
      // Every question, confirmation and picker is cancelled.
      {R"({"action":"translate-google","paths":[],"value":"hello"})", "ok: 已取消"},
      {R"({"action":"qrcode","paths":[],"value":"hello"})", "ok: 已取消"},
      {R"({"action":"screenshot","paths":[]})", "ok: 已取消"},
      {R"({"action":"new-file","paths":[],"target":")" + root.string() + R"(","value":"docx"})", "ok: 已取消"},
      {R"({"action":"menu-preferences","paths":[],"value":"{\"layout\":\"grouped\",\"showIcons\":false,\"compact\":true,\"hiddenActions\":[]}"})",
       "ok: 右键菜单已更新"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(message(input), expected) << input.substr(0, 120);
  EXPECT_TRUE(fs::is_regular_file(root / "logo.icns"));
  EXPECT_FALSE(fs::exists(root / "logo.iconset"));
  EXPECT_TRUE(fs::is_regular_file(root / "logo.webp"));
  EXPECT_EQ(core.load().menu.layout, "grouped");
}

namespace {

// A resident NivolaTools and the Services menus the system built from its bundle, driven through
// platform-sim as a user picking a Services menu item.
class ServicesRoadTest : public ProgramTest {
 protected:
  std::optional<platform::process::Process> resident;
  std::string bundle;

  void SetUp() override {
    ProgramTest::SetUp();
    for (const char* area : {"services", "dialogs", "workspace", "pasteboard"}) platform::state::remove(area);
    bundle = platform::bundle::Bundle::atPath(program().parent_path().parent_path().parent_path().string())->path();
  }
  void TearDown() override {
    if (resident && resident->running()) {
      resident->terminate(SIGTERM);
      if (!resident->waitFor(10)) resident->terminate(SIGKILL);
    }
    ProgramTest::TearDown();
  }
  void startResident() {
    platform::process::SpawnOptions options;
    options.input = options.output = platform::process::Stdio::null;
    resident.emplace(platform::process::Process::spawn(program().string(), options));
    const pid_t pid = resident->pid();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return platform::services::runningProvider(bundle) == pid; }, 30));
    // The broadcast of its start.
    collectSnapshots(1);
    snapshots.clear();
  }
  static nivola::testing::ProgramResult sim(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {nivola::testing::platformSimPath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return nivola::testing::runProgram(argv, {.timeout = 90});
  }
  // Picks the item with the text selected; the provider's method has returned when this does.
  json perform(const std::string& item, const std::string& text) {
    const auto result = sim({"services", "perform", item, "--text", text});
    EXPECT_EQ(result.exitStatus, 0) << result.err << result.out;
    return json::parse(result.out, nullptr, false);
  }
  static json shownDialogs() { return platform::state::value("dialogs", "shown"); }
  static std::vector<std::string> openedURLs() {
    std::vector<std::string> urls;
    for (const auto& record : platform::state::value("workspace", "opened"))
      if (record.value("kind", "") == "url") urls.push_back(record["urls"][0].get<std::string>());
    return urls;
  }
};

}  // namespace

TEST_F(ServicesRoadTest, OnlyANormalStartProvidesAndRefreshesTheServices) {
  tools({"--status"});
  const fs::path a = file("a");
  EXPECT_EQ(message(json({{"action", "copy-name"}, {"paths", {a.string()}}}).dump()),
            "ok: 已完成 拷贝文件名称（1 项）");
  EXPECT_TRUE(platform::services::menuEntries().empty());
  EXPECT_EQ(platform::services::refreshCount(), 0);
  EXPECT_FALSE(platform::services::runningProvider(bundle));

  startResident();
  EXPECT_EQ(platform::services::refreshCount(), 1);
  const auto listed = sim({"services", "list"});
  ASSERT_EQ(listed.exitStatus, 0) << listed.err;
  std::vector<json> lines;
  std::istringstream in(listed.out);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Nivola 百度翻译", "translateBaidu"}, {"Nivola 谷歌翻译", "translateGoogle"}, {"Nivola 文字转二维码", "qrCode"}};
  ASSERT_EQ(lines.size(), expected.size()) << listed.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["title"], expected[i].first);
    EXPECT_EQ(lines[i]["message"], expected[i].second);
    EXPECT_EQ(lines[i]["sendTypes"], json::array({"public.utf8-plain-text"}));
    EXPECT_EQ(lines[i]["bundle"], bundle);
    EXPECT_EQ(lines[i]["identifier"], "com.orvane.nivola.findertools");
    EXPECT_EQ(lines[i]["running"], true);
  }

  // Once it has ended no provider runs: the menus stay, nobody takes a call.
  resident->terminate(SIGTERM);
  ASSERT_TRUE(resident->waitFor(10));
  EXPECT_NE(sim({"services", "list"}).out.find("\"running\":false"), std::string::npos);
  const auto untaken = sim({"services", "perform", "Nivola 百度翻译", "--text", "hello"});
  EXPECT_EQ(untaken.exitStatus, 1);
  EXPECT_EQ(json::parse(untaken.out).value("taken", true), false) << untaken.out;
}

TEST_F(ServicesRoadTest, EachServiceRunsInTheResidentApplication) {
  startResident();
  const pid_t pid = resident->pid();
  struct Case {
    std::string item;
    std::string url;
  };
  const std::vector<Case> translations = {
      {"Nivola 百度翻译",
       "https://fanyi.baidu.com/?text=hello%20%E4%B8%96%E7%95%8C&sl=auto&tl=zh-CN#auto/zh/hello%20%E4%B8%96%E7%95%8C"},
      {"translateGoogle", "https://translate.google.com/?text=hello%20%E4%B8%96%E7%95%8C&sl=auto&tl=zh-CN"},
  };
  for (std::size_t i = 0; i < translations.size(); ++i) {
    const Case& c = translations[i];
    ASSERT_EQ(sim({"dialogs", "answer", R"({"button":0})"}).exitStatus, 0);  // "打开"
    EXPECT_EQ(perform(c.item, "hello 世界"), json({{"taken", true}, {"provider", pid}, {"error", nullptr}}));
    ASSERT_EQ(openedURLs().size(), i + 1) << c.item;
    EXPECT_EQ(openedURLs().back(), c.url);
    const json shown = shownDialogs();
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[shown.size() - 2]["messageText"], "打开在线翻译");
    EXPECT_EQ(shown.back()["messageText"], "Nivola 右键工具");
    EXPECT_EQ(shown.back()["informativeText"], "已打开翻译网页");
    collectSnapshots(i + 1);
    EXPECT_EQ(snapshots.size(), i + 1) << c.item;
  }

  // The QR code: saved into the folder the picker answered, and copied.
  const fs::path folder = root / "codes";
  fs::create_directories(folder);
  ASSERT_EQ(sim({"dialogs", "answer", json({{"button", 0}, {"urls", {folder.string()}}}).dump()}).exitStatus, 0);
  EXPECT_EQ(perform("Nivola 文字转二维码", "https://example.com/").value("taken", false), true);
  std::vector<fs::path> saved(fs::directory_iterator(folder), fs::directory_iterator{});
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].extension(), ".png");
  EXPECT_EQ(platform::ui::Pasteboard::general().image(), nivola::testing::readFile(saved[0]));
  EXPECT_EQ(shownDialogs().back()["informativeText"], "二维码已保存并拷贝");
  collectSnapshots(3);
  EXPECT_EQ(snapshots.size(), 3u);
  EXPECT_TRUE(resident->running());
}

TEST_F(ServicesRoadTest, CallsItCannotTakeShowNothing) {
  startResident();
  std::string chinese;
  for (int i = 0; i < 5334; ++i) chinese += "中";  // 16,002 bytes
  const std::vector<std::pair<const char*, std::string>> ignored = {
      {"16,001 bytes", std::string(16'001, 'a')},
      {"16,002 bytes in 5,334 characters", chinese},
      {"no text: bytes that are not UTF-8", "hello \xFF"},
  };
  for (const char* item : {"Nivola 百度翻译", "Nivola 谷歌翻译", "Nivola 文字转二维码"}) {
    for (const auto& [name, text] : ignored) {
      // The method ran and returned: the call was taken, and dropped.
      EXPECT_EQ(perform(item, text).value("taken", false), true) << item << ": " << name;
    }
  }
  RunLoop::main().runFor(0.5);
  EXPECT_TRUE(shownDialogs().empty()) << shownDialogs();
  EXPECT_TRUE(openedURLs().empty());
  EXPECT_TRUE(snapshots.empty());
  EXPECT_TRUE(resident->running());
}

// A second resident application leaves the first the Services: its start takes nothing from it,
// and its end removes nothing.
TEST_F(ServicesRoadTest, ASecondResidentApplicationLeavesTheFirstTheServices) {
  startResident();
  const pid_t first = resident->pid();
  platform::process::SpawnOptions options;
  options.input = options.output = platform::process::Stdio::null;
  auto second = platform::process::Process::spawn(program().string(), options);
  // Its start is over once it has broadcast its snapshot.
  collectSnapshots(1);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(platform::services::runningProvider(bundle), first);
  second.terminate(SIGTERM);
  ASSERT_TRUE(second.waitFor(10));
  EXPECT_EQ(platform::services::runningProvider(bundle), first);
  ASSERT_EQ(sim({"dialogs", "answer", R"({"button":0})"}).exitStatus, 0);  // "打开"
  EXPECT_EQ(perform("translateGoogle", "hello"), json({{"taken", true}, {"provider", first}, {"error", nullptr}}));
  EXPECT_EQ(openedURLs(), std::vector<std::string>{"https://translate.google.com/?text=hello&sl=auto&tl=zh-CN"});
}

// A call the caller gave up on is not carried out when the stopped provider goes on.
TEST_F(ServicesRoadTest, ACallGivenUpOnIsNotCarriedOutLater) {
  startResident();
  const pid_t pid = resident->pid();
  ASSERT_EQ(sim({"dialogs", "answer", R"({"button":0})"}).exitStatus, 0);  // "打开", for the first call to run
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  platform::services::Pasteboard board;
  board.setString("late");
  const auto given = platform::services::performService("Nivola 百度翻译", board, 2);
  ::kill(pid, SIGCONT);
  EXPECT_FALSE(given.taken);
  EXPECT_EQ(given.error, "the provider did not answer");
  // Calls reach it in order: once the next one is answered, the first was looked at.
  EXPECT_EQ(perform("translateGoogle", "now"), json({{"taken", true}, {"provider", pid}, {"error", nullptr}}));
  EXPECT_EQ(openedURLs(), std::vector<std::string>{"https://translate.google.com/?text=now&sl=auto&tl=zh-CN"});
}

// SIGTERM while an outside request waits for an application that never finishes opening the
// items ends the resident application at once, with nothing more shown.
TEST_F(ServicesRoadTest, AQuitWhileAnApplicationOpensEndsTheResidentApplication) {
  const fs::path a = file("a.txt");
  ASSERT_EQ(sim({"dialogs", "answer", R"({"button":0})"}).exitStatus, 0);  // "继续"
  ASSERT_EQ(sim({"dialogs", "answer", json({{"button", 0}, {"urls", {"/Applications/Never.app"}}}).dump()}).exitStatus,
            0);
  ASSERT_EQ(sim({"workspace", "answer", R"({"answer":"never"})"}).exitStatus, 0);
  platform::process::SpawnOptions options;
  options.arguments = {"nivola-finder://action?request=" +
                       nivola::codec::toBase64(R"({"action":"open-with","paths":[")" + a.string() + "\"]}")};
  options.input = options.output = platform::process::Stdio::null;
  resident.emplace(platform::process::Process::spawn(program().string(), options));
  const auto opening = [] {
    for (const auto& record : platform::state::value("workspace", "opened"))
      if (record.value("application", "") == "/Applications/Never.app") return true;
    return false;
  };
  ASSERT_TRUE(RunLoop::main().runUntil(opening, 30));
  resident->terminate(SIGTERM);
  const auto status = resident->waitFor(10);
  ASSERT_TRUE(status) << "still running 10 s after the signal";
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  for (const auto& dialog : shownDialogs()) EXPECT_NE(dialog.value("messageText", ""), "操作未完成") << dialog;
}
