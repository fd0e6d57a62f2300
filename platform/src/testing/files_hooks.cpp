#include "files_detail.h"
#include "platform/testing.h"

namespace platform::testing {
void setAtomicWriteHook(void (*hook)(const std::string&)) { detail::gAtomicWriteHook.store(hook); }
void setBeforeRenameHook(void (*hook)(const std::string&)) { detail::gBeforeRenameHook.store(hook); }
void forceCrossDeviceMoves(bool on) { detail::gForceCrossDevice.store(on); }
void setAsideHook(void (*hook)(const std::string&)) { detail::gAsideHook.store(hook); }
}  // namespace platform::testing
