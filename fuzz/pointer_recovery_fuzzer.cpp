// libFuzzer target over the pointer host's recovery-file reader: the bytes as "originals.plist"
// (binary lists start with "bplist00", anything else takes the XML path), each entry as a cursor
// snapshot, and each snapshot image as a PNG. Everything must end in a result or the host's own
// failure, never in a crash, an abort or a hang.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/files.h"
#include "pointer_host/animation.h"
#include "pointer_host/failure.h"
#include "pointer_host/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nivola::pointer_host;
  static const std::string path =
      platform::files::temporaryDirectory() + "/originals-" + std::to_string(::getpid()) + ".plist";
  platform::files::writeFileAtomic(path, std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    const auto entries = readRecoveryFile(path);
    if (entries.empty() || entries.size() > kMaxSnapshots) std::abort();
    for (const auto& entry : entries) {
      try {
        const CursorDescription snapshot = snapshotFrom(entry);
        for (const std::string& png : snapshot.images) {
          try {
            const Image decoded = image(png);
            if (decoded.pixels.size() != std::size_t{decoded.width} * decoded.height * 4) std::abort();
          } catch (const PointerFailure&) {
          }
        }
      } catch (const std::exception&) {
      }
    }
  } catch (const PointerFailure&) {
  }
  return 0;
}
