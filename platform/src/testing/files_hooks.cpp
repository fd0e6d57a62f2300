#include "files_detail.h"
#include "platform/testing.h"

namespace platform::testing {
void setAtomicWriteHook(void (*hook)(const std::string&)) { detail::gAtomicWriteHook.store(hook); }
void setBeforeRenameHook(void (*hook)(const std::string&)) { detail::gBeforeRenameHook.store(hook); }
void setBeforeCopyModesHook(void (*hook)(const std::string&)) { detail::gBeforeCopyModesHook.store(hook); }
void forceCrossDeviceMoves(bool on) { detail::gForceCrossDevice.store(on); }
void setAsideHook(void (*hook)(const std::string&)) { detail::gAsideHook.store(hook); }
void setNewFileHook(void (*hook)(const std::string&)) { detail::gNewFileHook.store(hook); }
void withoutUnnamedFiles(bool on) { detail::gNoUnnamedFiles.store(on); }
}  // namespace platform::testing
