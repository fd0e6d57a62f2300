// The tools application around the running extension, checked link by link.
#include "finder_extension/location.h"

#include <unistd.h>

#include "base/url.h"
#include "finder_extension/routing.h"
#include "platform/bundle.h"
#include "platform/files.h"

namespace finder_extension {

namespace {

namespace files = platform::files;

constexpr std::string_view kExtensionName = "NivolaFinder.appex";
constexpr std::string_view kExtensionIdentifier = "com.orvane.nivola.findertools.finder";
constexpr std::string_view kApplicationIdentifier = "com.orvane.nivola.findertools";
constexpr std::string_view kExecutable = "Contents/MacOS/NivolaTools";

// A bundle and a package type that must both be exactly as given.
bool bundleIs(const std::optional<platform::bundle::Bundle>& bundle, std::string_view identifier,
              std::string_view packageType) {
  if (!bundle || bundle->identifier() != std::optional<std::string>(identifier)) return false;
  const auto& info = bundle->info();
  const auto type = info.find("CFBundlePackageType");
  return type != info.end() && type->is_string() && type->get<std::string>() == packageType;
}

std::optional<std::string> fail(const char* message) {
  FinderRoutingDiagnostics::logger().error(message);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> filePathOfURL(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (url.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  rest = rest.substr(slash);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::optional<std::string> path = nivola::url::percentDecode(rest);
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::string fileURLOfPath(std::string_view path) {
  return "file://" + nivola::url::percentEncode(path, nivola::url::Keep::path);
}

std::optional<std::string> FinderToolHostLocation::resolve(std::string_view extensionURL) {
  try {
    const std::optional<std::string> given = filePathOfURL(extensionURL);
    if (!given || given->empty() || given->front() != '/') return fail("resolve_failed_nonfile");
    const std::string extension = files::resolvePath(files::standardizePath(*given));

    if (files::lastPathComponent(extension) != kExtensionName ||
        !bundleIs(platform::bundle::Bundle::atPath(extension), kExtensionIdentifier, "XPC!")) {
      return fail("resolve_failed_extension_identity");
    }

    const std::string plugIns = files::parentPath(extension);
    const std::string contents = files::parentPath(plugIns);
    const std::string application = files::parentPath(contents);
    if (files::lastPathComponent(plugIns) != "PlugIns" || files::lastPathComponent(contents) != "Contents" ||
        files::lastPathComponent(application) != "Nivola Tools.app") {
      return fail("resolve_failed_host_identity");
    }
    const auto host = platform::bundle::Bundle::atPath(application);
    if (!bundleIs(host, kApplicationIdentifier, "APPL")) return fail("resolve_failed_host_identity");
    const std::optional<std::string> executable = host->executablePath();
    if (!executable) return fail("resolve_failed_host_identity");

    const std::string expected = files::standardizePath(files::joinPath(application, kExecutable));
    if (files::standardizePath(*executable) != expected || files::resolvePath(*executable) != expected ||
        ::access(executable->c_str(), X_OK) != 0 || files::itemType(*executable, true) != files::ItemType::regular) {
      return fail("resolve_failed_host_executable");
    }
    FinderRoutingDiagnostics::logger().notice("resolve_succeeded");
    return application;
  } catch (const std::exception&) {
    // A path the file system refuses to examine verifies nothing.
    return fail("resolve_failed_host_executable");
  }
}

}  // namespace finder_extension
