#pragma once
// The cursor store: the window server's private cursor functions as bound at start, which cursor
// names a role replaces, capturing a name's current cursor, installing a description, comparing
// two pixel for pixel, the recovery file of snapshots and the verified restore from it.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/cursors.h"
#include "pointer_host/animation.h"

namespace nivola::pointer_host {

struct CursorAPI {
  platform::cursors::MainConnectionIDFunction connection = nullptr;
  platform::cursors::CopyRegisteredCursorImagesFunction copyCursor = nullptr;
  platform::cursors::RegisterCursorWithImagesFunction registerCursor = nullptr;
  platform::cursors::RemoveRegisteredCursorFunction removeCursor = nullptr;
  platform::cursors::CursorNameForSystemCursorFunction cursorName = nullptr;
  platform::cursors::SetDockCursorOverrideFunction dockOverride = nullptr;
  platform::cursors::CoreCursorCopyImagesFunction copyCore = nullptr;
};

// The bound functions (all null before loadAPI).
CursorAPI& api();
// Opens SkyLight and HIServices (lazy, local binding) and looks the seven functions up by name.
// A missing library or function: "当前 macOS 缺少全局指针接口，未修改系统指针".
void loadAPI();

inline constexpr const char* kRecoveryFileName = "originals.plist";
inline constexpr const char* kStatusFileName = "status.json";
inline constexpr std::size_t kMaxSnapshots = 64;
inline constexpr std::size_t kMaxSnapshotFrames = 24;

// The cursor names a role replaces: the table's names, then for "arrow" and "text" every system
// cursor name holding "arrow" or "ibeam" in any case, each once. "未知的系统指针角色" otherwise.
std::vector<std::string> namesForRole(const std::string& role);
// The name's current cursor: its registered cursor, else for "com.apple.cursor.<n>" system
// cursor n (then `registered` is false). Nothing when neither can be read. `images` holds PNG
// data; with `encode` false (a read-back that is only compared) the pixels come in `decoded`
// instead.
std::optional<CursorDescription> capture(const std::string& name, bool encode = true);
// Registers the description's images under its name; "系统拒绝指针 <name> (<status>)" with the
// status as cgError when the window server refuses.
void install(const CursorDescription& description, bool flag);
// The same under another name (the preflight's), the description's own name aside.
void install(const CursorDescription& description, bool flag, const std::string& name);
// Same geometry and timing within 1e-5 and the same pixels in every image; false when either
// is missing. Pixels both hold at hand are compared directly, else through their PNG data.
bool same(const CursorDescription* a, const CursorDescription* b);

// The recovery file: a binary property list of the snapshots, created 0600 and synced.
void writePlist(const std::vector<CursorDescription>& snapshots, const std::string& path);
// Its entries (any property-list format); "原指针备份不可读取" unless it is a list of 1 to 64.
std::vector<nlohmann::json> readRecoveryFile(const std::string& path);
// One entry as a snapshot; throws std::exception for an entry that is not one.
CursorDescription snapshotFrom(const nlohmann::json& entry);

// How restore deletes the recovery file; false with a reason on failure.
using DeleteRecoveryFile = bool (*)(const std::string& path, std::string* error);
bool removeRecoveryFile(const std::string& path, std::string* error);

// Writes directory/status.json (pretty-printed, atomic); a failure is ignored.
void report(const std::string& directory, const nlohmann::json& status);

// Puts the snapshots of directory/originals.plist back in up to three verified passes and
// reports; returns at once, with no report and false, when there is no recovery file. The
// recovery file is deleted through `deleteRecoveryFile` once every cursor is back.
bool restore(const std::string& directory, DeleteRecoveryFile deleteRecoveryFile = removeRecoveryFile);

}  // namespace nivola::pointer_host
