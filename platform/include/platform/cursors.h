#pragma once
// The window server's private cursor functions. The program that uses them resolves them by name
// at run time (dlopen/dlsym) from two libraries at fixed framework paths; here those libraries are
// two stand-in shared objects backed by a simulated window server kept in the state folder, so
// every process of the user (and platform-sim) sees the same registered cursors.
//
// Call shapes (the connection id comes first everywhere; a status of 0 is success):
//   int  CGSMainConnectionID(void)
//   int  CGSCopyRegisteredCursorImages(cid, name, size*, hotspot*, frameCount*, frameDuration*, images**)
//   int  CGSRegisterCursorWithImages(cid, name, bool, bool, size, hotspot, frameCount, frameDuration,
//                                    images, seed*)
//   int  CGSRemoveRegisteredCursor(cid, name, bool)
//   const char* CGSCursorNameForSystemCursor(int)
//   int  CGSSetDockCursorOverride(cid, bool)
//   int  CoreCursorCopyImages(cid, int, images**, size*, hotspot*, frameCount*, frameDuration*)
// An image array handed out by a copy function belongs to the caller, who releases it through
// its own `release` member.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"

extern "C" {

// One image: premultiplied RGBA, 8 bits per component in R, G, B, A byte order, rows from the top,
// width * 4 bytes per row.
typedef struct NivolaCursorImage {
  std::uint32_t width;
  std::uint32_t height;
  std::uint8_t* rgba;
} NivolaCursorImage;

// An array of images (the stand-in for a CFArray of CGImages). `release` frees the array that a
// copy function returned; it is null in arrays the caller built.
typedef struct NivolaCursorImageArray {
  std::size_t count;
  NivolaCursorImage* images;
  void (*release)(struct NivolaCursorImageArray*);
} NivolaCursorImageArray;

typedef struct NivolaCursorSize {
  double width;
  double height;
} NivolaCursorSize;

typedef struct NivolaCursorPoint {
  double x;
  double y;
} NivolaCursorPoint;

}  // extern "C"

namespace platform::cursors {

using MainConnectionIDFunction = int (*)();
using CopyRegisteredCursorImagesFunction = int (*)(int, const char*, NivolaCursorSize*, NivolaCursorPoint*,
                                                   std::uint32_t*, double*, NivolaCursorImageArray**);
using RegisterCursorWithImagesFunction = int (*)(int, const char*, bool, bool, NivolaCursorSize, NivolaCursorPoint,
                                                 std::uint32_t, double, const NivolaCursorImageArray*, int*);
using RemoveRegisteredCursorFunction = int (*)(int, const char*, bool);
using CursorNameForSystemCursorFunction = const char* (*)(int);
using SetDockCursorOverrideFunction = int (*)(int, bool);
using CoreCursorCopyImagesFunction = int (*)(int, int, NivolaCursorImageArray**, NivolaCursorSize*, NivolaCursorPoint*,
                                             std::uint32_t*, double*);

inline constexpr const char* kSkyLightPath = "/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight";
inline constexpr const char* kHIServicesPath =
    "/System/Library/Frameworks/ApplicationServices.framework/Frameworks/HIServices.framework/HIServices";

// Where a fixed framework path is opened on this machine: below the system root when a test moved
// it (state::systemPath), else below the folder of the running program, where the build lays the
// stand-ins out beside the programs that use them.
std::string frameworkPath(std::string_view fixedPath);

// ---- the simulated window server (state area "cursors") ----------------------------------------
// Statuses the server answers with besides the injected ones.
inline constexpr int kFailure = 1000;          // kCGErrorFailure: unknown name, nothing to copy
inline constexpr int kIllegalArgument = 1001;  // kCGErrorIllegalArgument: a malformed registration

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, as NivolaCursorImage
  bool operator==(const Image&) const = default;
};

struct Cursor {
  double width = 0;
  double height = 0;
  double hotspotX = 0;
  double hotspotY = 0;
  std::uint32_t frameCount = 1;
  double frameDuration = 0;
  std::vector<Image> images;
};

// The server's calls, as the stand-in libraries make them; each takes the area's lock, applies
// the injected faults and appends to the call log.
int registerCursor(const std::string& name, bool flag, const Cursor& cursor, int* seed);
int copyRegistered(const std::string& name, Cursor& out);
// Removing a name that is not registered succeeds: there is nothing left to remove.
int removeRegistered(const std::string& name, bool flag);
std::optional<std::string> systemCursorName(int number);
int copySystem(int number, Cursor& out);
int setDockOverride(bool on);

// Seeding and inspection (platform-sim and tests). A server never seeded starts with the default
// seed: the registered cursors "com.apple.coregraphics.Arrow", "ArrowCtx", "IBeam", "IBeamXOR",
// "Wait" and "Move", and a system cursor table whose entries n have the name "com.apple.cursor.<n>"
// (some named cursors in between). Every image is a distinct, deterministic pattern.
void seedDefault();
// Replaces everything with the given registered cursors and system table (numbers 0 to 127);
// clears the faults, the log and the dock override.
void seed(const std::vector<std::pair<std::string, Cursor>>& registered,
          const std::vector<std::tuple<int, std::string, std::optional<Cursor>>>& systemTable);
// The registered cursors by name, sorted.
std::vector<std::pair<std::string, Cursor>> registeredCursors();
// The default seed's pattern image of a cursor, for tests that compare against it.
Cursor defaultCursor(std::string_view name, double points);

// Faults: "register" and "remove" answer with `status` instead of acting; "readback" makes copies
// of a registered cursor come back with one pixel changed. A fault applies to one name (empty:
// every name), `times` times (negative: always), once the first `skip` matching calls have gone
// through untouched.
struct Fault {
  std::string operation;  // "register", "remove" or "readback"
  std::string name;
  int status = kFailure;
  int times = -1;
  int skip = 0;
};
void addFault(const Fault& fault);
// A slow window server: every copy, registration and removal answers only after this many
// milliseconds (0: at once). Cleared with the faults and by seeding.
void setDelay(int milliseconds);
void clearFaults();

// The call log, oldest first (at most the last 4096 calls): objects with "call", "name" or
// "number", "status" and the flags.
nivola::json::Value callLog();
void clearCallLog();
bool dockOverride();

// The JSON form used by platform-sim: {"w","h","x","y","count","delay","images":[{"width",
// "height","rgba": base64}]} (and back; nothing for a malformed one).
nivola::json::Value cursorToJson(const Cursor& cursor, bool withPixels);
std::optional<Cursor> cursorFromJson(const nivola::json::Value& value);

}  // namespace platform::cursors
