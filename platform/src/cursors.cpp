#include "platform/cursors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/codec.h"
#include "base/fd.h"
#include "base/io.h"
#include "platform/files.h"
#include "platform/state.h"

namespace platform::cursors {
namespace {

// The area holds the metadata; the pixels of every image lie in files of their own in
// <state folder>/cursor-images, named in the metadata, so a registration of megabytes of strips
// never rewrites the whole area. Files no longer named are removed under the area's lock.
constexpr const char* kArea = "cursors";
constexpr std::size_t kLogLimit = 4096;
constexpr std::size_t kLogCap = 8 * 1024 * 1024;
constexpr std::size_t kImageCap = 64 * 1024 * 1024;

std::string imageFolder() {
  std::string folder = files::joinPath(state::ensureDirectory(), "cursor-images");
  files::createDirectories(folder, 0700);
  return folder;
}

std::uint64_t hashOf(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// A premultiplied pattern that differs from cursor to cursor, with every level of alpha.
Image patternImage(std::uint64_t seed, std::uint32_t width, std::uint32_t height) {
  Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &image.rgba[(std::size_t{y} * width + x) * 4];
      const std::uint64_t v = seed + x * 7919u + y * 104729u;
      const unsigned a = (v >> 3) % 256;
      p[0] = static_cast<std::uint8_t>((v >> 11) % (a + 1));
      p[1] = static_cast<std::uint8_t>((v >> 17) % (a + 1));
      p[2] = static_cast<std::uint8_t>((v >> 23) % (a + 1));
      p[3] = static_cast<std::uint8_t>(a);
    }
  }
  return image;
}

nivola::json::Value& ensureSeeded(nivola::json::Value& area);

std::string writeImage(nivola::json::Value& area, const Image& image) {
  const std::int64_t next = area.value("next", std::int64_t{0});
  area["next"] = next + 1;
  const std::string file = std::to_string(next) + "-" + std::to_string(::getpid()) + ".rgba";
  files::writeFileAtomic(files::joinPath(imageFolder(), file),
                         std::string_view(reinterpret_cast<const char*>(image.rgba.data()), image.rgba.size()));
  return file;
}

nivola::json::Value storeCursor(nivola::json::Value& area, const Cursor& cursor) {
  nivola::json::Value images = nivola::json::Value::array();
  for (const Image& image : cursor.images)
    images.push_back({{"width", image.width}, {"height", image.height}, {"file", writeImage(area, image)}});
  return {{"w", cursor.width},          {"h", cursor.height},         {"x", cursor.hotspotX},
          {"y", cursor.hotspotY},       {"count", cursor.frameCount}, {"delay", cursor.frameDuration},
          {"images", std::move(images)}};
}

bool loadCursor(const nivola::json::Value& meta, Cursor& out) {
  try {
    Cursor cursor;
    cursor.width = meta.at("w").get<double>();
    cursor.height = meta.at("h").get<double>();
    cursor.hotspotX = meta.at("x").get<double>();
    cursor.hotspotY = meta.at("y").get<double>();
    cursor.frameCount = meta.at("count").get<std::uint32_t>();
    cursor.frameDuration = meta.at("delay").get<double>();
    const std::string folder = imageFolder();
    for (const auto& entry : meta.at("images")) {
      Image image;
      image.width = entry.at("width").get<std::uint32_t>();
      image.height = entry.at("height").get<std::uint32_t>();
      const std::string file = entry.at("file").get<std::string>();
      if (file.find('/') != std::string::npos) return false;
      auto read =
          files::readBounded(files::joinPath(folder, file), {kImageCap, true, files::OwnerCheck::effectiveUser});
      if (!read || read.data.size() != std::size_t{image.width} * image.height * 4) return false;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(read.data.data());
      image.rgba.assign(bytes, bytes + read.data.size());
      cursor.images.push_back(std::move(image));
    }
    out = std::move(cursor);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void collectImages(const nivola::json::Value& meta, std::set<std::string>& files) {
  if (!meta.is_object() || !meta.contains("images") || !meta["images"].is_array()) return;
  for (const auto& entry : meta["images"])
    if (entry.is_object() && entry.contains("file") && entry["file"].is_string()) files.insert(entry["file"]);
}

// Removes the image files that the area no longer names (left by a replaced cursor, or by a
// writer that died before it could name them).
void collectGarbage(const nivola::json::Value& area) {
  std::set<std::string> used;
  if (area.contains("registered"))
    for (const auto& [name, meta] : area["registered"].items()) collectImages(meta, used);
  if (area.contains("system"))
    for (const auto& [number, entry] : area["system"].items())
      if (entry.is_object() && entry.contains("cursor")) collectImages(entry["cursor"], used);
  const std::string folder = imageFolder();
  for (const std::string& file : files::directoryContents(folder))
    if (!used.contains(file)) ::unlink(files::joinPath(folder, file).c_str());
}

// The call log: JSON lines appended to a file of its own, so that reading calls never rewrite
// the area. Past 4 MiB it starts again.
std::string logFile() { return files::joinPath(state::ensureDirectory(), "cursor-calls.jsonl"); }

void logCall(const nivola::json::Value& entry) {
  const std::string path = logFile();
  nivola::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 4 * 1024 * 1024) (void)::ftruncate(fd.get(), 0);
  nivola::io::writeAll(fd.get(), nivola::json::dumpCompact(entry) + "\n");
}

// A slow window server: the call answers only after the delay the area holds.
void answerLate(const nivola::json::Value& area) {
  const int milliseconds = area.value("delay", 0);
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The status of a fault matching the call, using it up; nothing when none applies.
std::optional<int> takeFault(nivola::json::Value& area, std::string_view operation, std::string_view name) {
  nivola::json::Value& faults = area["faults"];
  if (!faults.is_array()) faults = nivola::json::Value::array();
  for (std::size_t i = 0; i < faults.size(); ++i) {
    nivola::json::Value& fault = faults[i];
    if (fault.value("operation", "") != operation) continue;
    const std::string only = fault.value("name", "");
    if (!only.empty() && only != name) continue;
    const int skip = fault.value("skip", 0);
    if (skip > 0) {
      fault["skip"] = skip - 1;
      return std::nullopt;
    }
    const int times = fault.value("times", -1);
    const int status = fault.value("status", kFailure);
    if (times > 0) {
      if (times == 1)
        faults.erase(faults.begin() + static_cast<long>(i));
      else
        fault["times"] = times - 1;
    }
    return status;
  }
  return std::nullopt;
}

void writeDefault(nivola::json::Value& area) {
  area["registered"] = nivola::json::Value::object();
  area["system"] = nivola::json::Value::object();
  area["faults"] = nivola::json::Value::array();
  area["dock"] = false;
  for (const char* name :
       {"com.apple.coregraphics.Arrow", "com.apple.coregraphics.ArrowCtx", "com.apple.coregraphics.IBeam",
        "com.apple.coregraphics.IBeamXOR", "com.apple.coregraphics.Wait", "com.apple.coregraphics.Move"})
    area["registered"][name] = storeCursor(area, defaultCursor(name, 16));
  // A few named cursors among the numbered ones, so a role that takes every cursor whose name
  // holds a word finds more than its fixed names.
  const std::vector<std::pair<int, std::string>> named = {{0, "com.apple.coregraphics.Arrow"},
                                                          {1, "com.apple.coregraphics.IBeam"},
                                                          {5, "com.apple.coregraphics.CopyArrow"},
                                                          {6, "com.apple.coregraphics.AliasArrow"},
                                                          {8, "com.apple.coregraphics.IBeamVertical"}};
  for (int n = 0; n < 45; ++n) {
    std::string name = "com.apple.cursor." + std::to_string(n);
    for (const auto& [number, text] : named)
      if (number == n) name = text;
    area["system"][std::to_string(n)] = {{"name", name}, {"cursor", storeCursor(area, defaultCursor(name, 16))}};
  }
  area["seeded"] = true;
}

nivola::json::Value& ensureSeeded(nivola::json::Value& area) {
  if (!area.value("seeded", false)) writeDefault(area);
  return area;
}

template <typename Change>
nivola::json::Value change(Change&& body) {
  return state::update(kArea, [&](nivola::json::Value& area) {
    ensureSeeded(area);
    body(area);
  });
}

// The area as it stands, seeded first when it never was.
nivola::json::Value current() {
  nivola::json::Value area = state::read(kArea);
  if (!area.value("seeded", false)) area = change([](nivola::json::Value&) {});
  return area;
}

}  // namespace

std::string frameworkPath(std::string_view fixedPath) {
  if (state::systemRoot() != "/") return state::systemPath(fixedPath);
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::string(fixedPath);
  return files::joinPath(self.parent_path().string(), files::standardizePath(fixedPath).substr(1));
}

Cursor defaultCursor(std::string_view name, double points) {
  Cursor cursor;
  cursor.width = cursor.height = points;
  cursor.hotspotX = std::floor(points / 4);
  cursor.hotspotY = std::floor(points / 8);
  const bool animated = name.find("Wait") != std::string_view::npos;
  cursor.frameCount = animated ? 8 : 1;
  cursor.frameDuration = animated ? 0.1 : 0;
  const std::uint64_t seed = hashOf(name);
  for (std::uint32_t scale : {1u, 2u}) {
    const auto side = static_cast<std::uint32_t>(points) * scale;
    cursor.images.push_back(patternImage(seed + scale, side, side * cursor.frameCount));
  }
  return cursor;
}

int registerCursor(const std::string& name, bool flag, const Cursor& cursor, int* seed) {
  int status = 0;
  int delay = 0;
  change([&](nivola::json::Value& area) {
    delay = area.value("delay", 0);
    if (auto fault = takeFault(area, "register", name)) {
      status = *fault;
    } else {
      bool wellFormed = !name.empty() && !cursor.images.empty() && cursor.frameCount >= 1 && cursor.width > 0 &&
                        cursor.height > 0 && std::isfinite(cursor.frameDuration) && cursor.frameDuration >= 0;
      for (const Image& image : cursor.images)
        wellFormed = wellFormed && image.width > 0 && image.height > 0 && image.height % cursor.frameCount == 0 &&
                     image.rgba.size() == std::size_t{image.width} * image.height * 4;
      if (!wellFormed) {
        status = kIllegalArgument;
      } else {
        const std::int64_t next = area.value("seed", std::int64_t{0}) + 1;
        area["seed"] = next;
        if (seed) *seed = static_cast<int>(next);
        area["registered"][name] = storeCursor(area, cursor);
        collectGarbage(area);
      }
    }
  });
  logCall({{"call", "register"}, {"name", name}, {"flag", flag}, {"status", status}});
  answerLate({{"delay", delay}});
  return status;
}

int copyRegistered(const std::string& name, Cursor& out) {
  int status = kFailure;
  bool changed = false;
  nivola::json::Value area = current();
  answerLate(area);
  bool mayFault = false;
  for (const auto& fault : area["faults"])
    mayFault = mayFault || (fault.value("operation", "") == "readback" &&
                            (fault.value("name", "").empty() || fault.value("name", "") == name));
  if (mayFault) {
    change([&](nivola::json::Value& locked) {
      if (locked["registered"].contains(name) && loadCursor(locked["registered"][name], out)) {
        status = 0;
        changed = takeFault(locked, "readback", name).has_value();
      }
    });
  } else if (area["registered"].contains(name)) {
    // A registration that replaced this one in between may have removed its files: read again
    // under the lock.
    if (loadCursor(area["registered"][name], out)) {
      status = 0;
    } else {
      change([&](nivola::json::Value& locked) {
        if (locked["registered"].contains(name) && loadCursor(locked["registered"][name], out)) status = 0;
      });
    }
  }
  if (changed && !out.images.empty() && !out.images[0].rgba.empty()) {
    std::uint8_t* p = out.images[0].rgba.data();
    p[0] = p[1] = p[2] = 0;
    p[3] ^= 0x80;
  }
  logCall({{"call", "copy"}, {"name", name}, {"status", status}});
  return status;
}

int removeRegistered(const std::string& name, bool flag) {
  int status = 0;
  int delay = 0;
  change([&](nivola::json::Value& area) {
    delay = area.value("delay", 0);
    if (auto fault = takeFault(area, "remove", name)) {
      status = *fault;
    } else if (area["registered"].contains(name)) {
      area["registered"].erase(name);
      collectGarbage(area);
    }
  });
  logCall({{"call", "remove"}, {"name", name}, {"flag", flag}, {"status", status}});
  answerLate({{"delay", delay}});
  return status;
}

std::optional<std::string> systemCursorName(int number) {
  nivola::json::Value area = current();
  const std::string key = std::to_string(number);
  if (!area["system"].contains(key)) return std::nullopt;
  return area["system"][key].value("name", "");
}

int copySystem(int number, Cursor& out) {
  int status = kFailure;
  nivola::json::Value area = current();
  answerLate(area);
  const std::string key = std::to_string(number);
  if (area["system"].contains(key) && area["system"][key].contains("cursor")) {
    if (loadCursor(area["system"][key]["cursor"], out)) {
      status = 0;
    } else {
      change([&](nivola::json::Value& locked) {
        if (locked["system"].contains(key) && locked["system"][key].contains("cursor") &&
            loadCursor(locked["system"][key]["cursor"], out))
          status = 0;
      });
    }
  }
  logCall({{"call", "copy-system"}, {"number", number}, {"status", status}});
  return status;
}

int setDockOverride(bool on) {
  change([&](nivola::json::Value& area) { area["dock"] = on; });
  logCall({{"call", "dock-override"}, {"flag", on}, {"status", 0}});
  return 0;
}

void seedDefault() {
  state::update(kArea, [&](nivola::json::Value& area) {
    area = nivola::json::Value::object();
    writeDefault(area);
    collectGarbage(area);
  });
  clearCallLog();
}

void seed(const std::vector<std::pair<std::string, Cursor>>& registered,
          const std::vector<std::tuple<int, std::string, std::optional<Cursor>>>& systemTable) {
  state::update(kArea, [&](nivola::json::Value& area) {
    const nivola::json::Value next = area.value("next", nivola::json::Value(0));
    area = {{"seeded", true},
            {"registered", nivola::json::Value::object()},
            {"system", nivola::json::Value::object()},
            {"faults", nivola::json::Value::array()},
            {"log", nivola::json::Value::array()},
            {"dock", false},
            {"next", next}};
    for (const auto& [name, cursor] : registered) area["registered"][name] = storeCursor(area, cursor);
    for (const auto& [number, name, cursor] : systemTable) {
      if (number < 0 || number > 127) throw std::invalid_argument("system cursor numbers run from 0 to 127");
      nivola::json::Value entry = {{"name", name}};
      if (cursor) entry["cursor"] = storeCursor(area, *cursor);
      area["system"][std::to_string(number)] = std::move(entry);
    }
    collectGarbage(area);
  });
  clearCallLog();
}

std::vector<std::pair<std::string, Cursor>> registeredCursors() {
  std::vector<std::pair<std::string, Cursor>> result;
  nivola::json::Value area = current();
  for (const auto& [name, meta] : area["registered"].items()) {
    Cursor cursor;
    if (loadCursor(meta, cursor)) result.emplace_back(name, std::move(cursor));
  }
  std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return result;
}

void addFault(const Fault& fault) {
  if (fault.operation != "register" && fault.operation != "remove" && fault.operation != "readback")
    throw std::invalid_argument("a fault is on register, remove or readback");
  change([&](nivola::json::Value& area) {
    area["faults"].push_back({{"operation", fault.operation},
                              {"name", fault.name},
                              {"status", fault.status},
                              {"times", fault.times},
                              {"skip", fault.skip}});
  });
}

void clearFaults() {
  change([&](nivola::json::Value& area) {
    area["faults"] = nivola::json::Value::array();
    area.erase("delay");
  });
}

void setDelay(int milliseconds) {
  if (milliseconds < 0 || milliseconds > 10000) throw std::invalid_argument("a delay runs from 0 to 10 s");
  change([&](nivola::json::Value& area) { area["delay"] = milliseconds; });
}

nivola::json::Value callLog() {
  nivola::json::Value log = nivola::json::Value::array();
  auto read = files::readBounded(logFile(), {kLogCap, true, files::OwnerCheck::effectiveUser});
  std::size_t start = 0;
  while (read && start < read.data.size()) {
    std::size_t end = read.data.find('\n', start);
    if (end == std::string::npos) break;
    if (auto entry = nivola::json::parse(std::string_view(read.data).substr(start, end - start))) log.push_back(*entry);
    start = end + 1;
  }
  if (log.size() > kLogLimit) log.erase(log.begin(), log.begin() + static_cast<long>(log.size() - kLogLimit));
  return log;
}

void clearCallLog() { ::truncate(logFile().c_str(), 0); }

bool dockOverride() { return current().value("dock", false); }

nivola::json::Value cursorToJson(const Cursor& cursor, bool withPixels) {
  nivola::json::Value images = nivola::json::Value::array();
  for (const Image& image : cursor.images) {
    nivola::json::Value entry = {{"width", image.width}, {"height", image.height}};
    if (withPixels) entry["rgba"] = nivola::codec::toBase64(image.rgba);
    images.push_back(std::move(entry));
  }
  return {{"w", cursor.width},          {"h", cursor.height},         {"x", cursor.hotspotX},
          {"y", cursor.hotspotY},       {"count", cursor.frameCount}, {"delay", cursor.frameDuration},
          {"images", std::move(images)}};
}

std::optional<Cursor> cursorFromJson(const nivola::json::Value& value) {
  try {
    Cursor cursor;
    cursor.width = value.at("w").get<double>();
    cursor.height = value.at("h").get<double>();
    cursor.hotspotX = value.at("x").get<double>();
    cursor.hotspotY = value.at("y").get<double>();
    cursor.frameCount = value.at("count").get<std::uint32_t>();
    cursor.frameDuration = value.at("delay").get<double>();
    for (const auto& entry : value.at("images")) {
      Image image;
      image.width = entry.at("width").get<std::uint32_t>();
      image.height = entry.at("height").get<std::uint32_t>();
      auto bytes = nivola::codec::fromBase64(entry.at("rgba").get<std::string>());
      if (!bytes || bytes->size() != std::size_t{image.width} * image.height * 4) return std::nullopt;
      image.rgba = std::move(*bytes);
      cursor.images.push_back(std::move(image));
    }
    return cursor;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace platform::cursors
