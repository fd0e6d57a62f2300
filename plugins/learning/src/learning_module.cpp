// The "orvane_learning" librime module: "orvane_script_translator", librime's script_translator
// that records nothing in the user dictionary while the session option "incognito_mode" is on.
// librime 1.8.5 reads that option nowhere, so without this every commit was learned.
//
// Deriving from ScriptTranslator is not possible with the installed headers (its members need
// headers Debian does not ship), so the translator wraps the registered script_translator.
// librime records a commit in a slot of the context's commit notifier, which returns at once
// when the translator has no user dictionary. While incognito, that dictionary is set aside
// around the commit: no transaction starts and the dictionary files stay as they are, while
// lookups still offer what was learned before.
#include <memory>
#include <utility>

#include <rime/common.h>
#include <rime/component.h>
#include <rime/context.h>
#include <rime/dict/user_dictionary.h>
#include <rime/engine.h>
#include <rime/gear/memory.h>
#include <rime/registry.h>
#include <rime/translation.h>
#include <rime/translator.h>
#include <rime_api.h>
#include "engine/rime_module.h"

namespace orvane {
namespace {

constexpr const char* kTranslatorName = "orvane_script_translator";
constexpr const char* kIncognitoOption = "incognito_mode";

// Reaches the user dictionary that rime::Memory keeps for its subclasses.
struct MemoryAccess : rime::Memory {
  static constexpr rime::the<rime::UserDictionary> rime::Memory::*userDictionary() { return &MemoryAccess::user_dict_; }
};

class IncognitoScriptTranslator : public rime::Translator {
 public:
  explicit IncognitoScriptTranslator(const rime::Ticket& ticket) : rime::Translator(ticket) {
    auto* component = rime::Translator::Require("script_translator");
    if (!component) return;
    inner_.reset(component->Create(ticket));
    memory_ = dynamic_cast<rime::Memory*>(inner_.get());
    if (!engine_ || !memory_) return;
    // The inner translator connected its recording slot while it was built: one slot in front
    // of it and one behind it bracket every commit.
    rime::Context* context = engine_->context();
    before_ =
        context->commit_notifier().connect([this](rime::Context* ctx) { setAside(ctx); }, boost::signals2::at_front);
    after_ = context->commit_notifier().connect([this](rime::Context*) { putBack(); });
  }

  ~IncognitoScriptTranslator() override {
    before_.disconnect();
    after_.disconnect();
    putBack();
  }

  rime::an<rime::Translation> Query(const std::string& input, const rime::Segment& segment) override {
    putBack();  // in case a commit slot threw before the dictionary was put back
    return inner_ ? inner_->Query(input, segment) : nullptr;
  }

 private:
  void setAside(rime::Context* context) {
    putBack();  // a commit slot that threw last time may have left it aside
    if (context->get_option(kIncognitoOption)) {
      set_aside_ = std::move(memory_->*MemoryAccess::userDictionary());
    }
  }
  void putBack() {
    if (set_aside_) memory_->*MemoryAccess::userDictionary() = std::move(set_aside_);
  }

  rime::an<rime::Translator> inner_;
  rime::Memory* memory_ = nullptr;
  rime::the<rime::UserDictionary> set_aside_;
  rime::connection before_;
  rime::connection after_;
};

void initializeModule() {
  rime::Registry::instance().Register(kTranslatorName, new rime::Component<IncognitoScriptTranslator>);
}

void finalizeModule() { rime::Registry::instance().Unregister(kTranslatorName); }

}  // namespace
}  // namespace orvane

ORVANE_RIME_MODULE(orvane_learning, orvane::initializeModule, orvane::finalizeModule, nullptr)
