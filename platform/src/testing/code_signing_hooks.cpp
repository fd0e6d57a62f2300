#include "platform/state.h"
#include "platform/testing.h"

namespace platform::testing {

void forgetSigningAnchors() {
  state::update("code-signing", [](nivola::json::Value& v) { v.erase("anchors"); });
}

}  // namespace platform::testing
