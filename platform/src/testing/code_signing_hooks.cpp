#include <string>

#include "platform/state.h"
#include "platform/testing.h"

namespace platform::testing {

void trustSigningAnchor(const std::string& certificatePem) {
  state::update("code-signing", [&](json::Value& v) {
    if (!v["anchors"].is_array()) v["anchors"] = json::Value::array();
    v["anchors"].push_back(certificatePem);
  });
}

void forgetSigningAnchors() {
  state::update("code-signing", [](json::Value& v) { v.erase("anchors"); });
}

}  // namespace platform::testing
