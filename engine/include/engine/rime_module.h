#pragma once
// Registers a librime module of ours at load time, as RIME_REGISTER_MODULE does, written out: its
// zero initializer warns under clang, and a module may also offer an API (getApi may be nullptr).
// Use it once per module, at global scope. rime_require_module_<name>() lets a program keep the
// module's object in its link.
#include <rime_api.h>

#define ORVANE_RIME_MODULE(name, initializeFn, finalizeFn, getApiFn) \
  void rime_require_module_##name() {}                               \
  RIME_MODULE_INITIALIZER(rime_register_module_##name) {             \
    static RimeModule module{};                                      \
    if (!module.data_size) {                                         \
      RIME_STRUCT_INIT(RimeModule, module);                          \
      module.module_name = #name;                                    \
      module.initialize = initializeFn;                              \
      module.finalize = finalizeFn;                                  \
      module.get_api = getApiFn;                                     \
    }                                                                \
    RimeRegisterModule(&module);                                     \
  }
