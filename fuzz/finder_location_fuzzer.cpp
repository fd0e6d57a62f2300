// libFuzzer target over the tools application location: each input builds a bundle tree on disk
// (names of every level, identifiers, package types, the executable's name, kind and mode, links
// in place of folders) and resolves the extension inside it. Besides crashes it checks that an
// accepted tree really is the one layout allowed, that the answer is the application that holds
// the extension as the file system resolves it, and that every call writes exactly one log line.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "finder_extension/location.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/testing.h"

namespace fs = std::filesystem;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The input read as a stream of small choices; past its end every choice is 0.
struct Choices {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  unsigned next(unsigned count) { return at < size ? data[at++] % count : 0; }
  template <std::size_t N>
  const char* pick(const char* const (&options)[N]) {
    return options[next(N)];
  }
};

const char* const kAppNames[] = {"Nivola Tools.app", "Nivola Tools.app", "nivola tools.app", "Other.app",
                                 "Nivola Tools"};
const char* const kContents[] = {"Contents", "Contents", "contents", "Resources"};
const char* const kPlugIns[] = {"PlugIns", "PlugIns", "Plugins", "Extensions"};
const char* const kAppexNames[] = {"NivolaFinder.appex", "NivolaFinder.appex", "NivolaFinder.app",
                                   "nivolafinder.appex"};
const char* const kAppIds[] = {"com.orvane.nivola.findertools", "com.orvane.nivola.findertools",
                               "com.orvane.nivola.finder", "", "com.orvane.nivola.findertools.finder"};
const char* const kExtIds[] = {"com.orvane.nivola.findertools.finder", "com.orvane.nivola.findertools.finder",
                               "com.orvane.nivola.findertools", "COM.ORVANE.NIVOLA.FINDERTOOLS.FINDER", ""};
const char* const kAppTypes[] = {"APPL", "APPL", "XPC!", "appl", ""};
const char* const kExtTypes[] = {"XPC!", "XPC!", "APPL", "xpc!", ""};
const char* const kExecutables[] = {"NivolaTools", "NivolaTools", "Other", "../MacOS/NivolaTools", "", "."};

void writeInfo(const fs::path& bundle, const char* identifier, const char* type, const char* executable, Choices& c) {
  fs::create_directories(bundle / "Contents");
  nlohmann::json info = nlohmann::json::object();
  if (*identifier) info["CFBundleIdentifier"] = identifier;
  switch (c.next(3)) {
    case 0: info["CFBundlePackageType"] = type; break;
    case 1:
      if (*type) info["CFBundlePackageType"] = type;
      break;
    default: info["CFBundlePackageType"] = 4; break;
  }
  if (*executable) info["CFBundleExecutable"] = executable;
  platform::bundle::writePropertyList(
      (bundle / "Contents/Info.plist").string(), info,
      c.next(2) ? platform::bundle::PlistFormat::xml : platform::bundle::PlistFormat::binary, {.mode = 0644});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path base =
      fs::path(platform::files::temporaryDirectory()) / ("location-" + std::to_string(::getpid()));
  static unsigned round = 0;
  fs::remove_all(base);
  const fs::path root = base / std::to_string(round++ % 4);
  fs::create_directories(root);
  Choices c{data, size};

  const fs::path app = root / c.pick(kAppNames);
  const fs::path plugIns = app / c.pick(kContents) / c.pick(kPlugIns);
  const fs::path appex = plugIns / c.pick(kAppexNames);
  writeInfo(app, c.pick(kAppIds), c.pick(kAppTypes), c.pick(kExecutables), c);
  fs::create_directories(appex);
  writeInfo(appex, c.pick(kExtIds), c.pick(kExtTypes), "NivolaFinder", c);

  // The executable: a file (with or without execute permission), a folder, a link, or nothing.
  const fs::path macos = app / "Contents/MacOS";
  fs::create_directories(macos);
  const fs::path executable = macos / "NivolaTools";
  switch (c.next(6)) {
    case 0:
    case 1: platform::files::writeFileAtomic(executable.string(), "#!/bin/sh\n", {.mode = 0755}); break;
    case 2: platform::files::writeFileAtomic(executable.string(), "#!/bin/sh\n", {.mode = 0644}); break;
    case 3: fs::create_directory(executable); break;
    case 4:
      platform::files::writeFileAtomic((root / "elsewhere").string(), "#!/bin/sh\n", {.mode = 0755});
      fs::create_symlink(root / "elsewhere", executable);
      break;
    default: break;
  }
  if (c.next(4) == 0) platform::files::writeFileAtomic((macos / "Other").string(), "x", {.mode = 0755});

  // What is handed to resolve: the extension itself, or a link to it, or a path with dots.
  fs::path given = appex;
  switch (c.next(4)) {
    case 1:
      fs::create_directory_symlink(appex, root / "link.appex");
      given = root / "link.appex";
      break;
    case 2: given = plugIns / "." / ".." / plugIns.filename() / appex.filename(); break;
    case 3:
      // The whole application reached through a link.
      fs::create_directory_symlink(app, root / "app-link");
      given = root / "app-link" / fs::relative(appex, app);
      break;
    default: break;
  }
  const std::string url =
      c.next(8) == 7 ? "https://example.com" + given.string() : finder_extension::fileURLOfPath(given.string());

  platform::testing::captureLog(true);
  const auto found = finder_extension::FinderToolHostLocation::resolve(url);
  const auto lines = platform::testing::capturedLog();
  check(lines.size() == 1);
  check((lines[0].message == "resolve_succeeded") == found.has_value());
  if (found) {
    const std::string realExtension = platform::files::resolvePath(given.string());
    check(*found ==
          platform::files::parentPath(platform::files::parentPath(platform::files::parentPath(realExtension))));
    check(platform::files::lastPathComponent(*found) == "Nivola Tools.app");
    check(platform::files::lastPathComponent(realExtension) == "NivolaFinder.appex");
    const std::string tool = *found + "/Contents/MacOS/NivolaTools";
    struct stat st {};
    check(::lstat(tool.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0100));
    const auto host = platform::bundle::Bundle::atPath(*found);
    check(host && host->identifier() == "com.orvane.nivola.findertools");
    check(host->string("CFBundlePackageType") == "APPL");
    const auto extension = platform::bundle::Bundle::atPath(realExtension);
    check(extension && extension->identifier() == "com.orvane.nivola.findertools.finder");
    check(extension->string("CFBundlePackageType") == "XPC!");
  }
  return 0;
}
