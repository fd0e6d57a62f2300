// platform-sim's codesign: trusting, signing and checking bundles and programs.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/code_signing.h"
#include "platform/files.h"
#include "platform/state.h"

#include "sim_commands.h"

namespace platform_sim {

namespace codesign = platform::code_signing;
namespace state = platform::state;

int runCodesign(const std::vector<std::string>& args) {
  const std::string& verb = args[1];
  const std::size_t n = args.size();
  if (verb == "trust" && n == 3) {
    std::string pem = platform::files::readFile(args[2]);
    state::update("code-signing", [&](nivola::json::Value& v) {
      if (!v["anchors"].is_array()) v["anchors"] = nivola::json::Value::array();
      v["anchors"].push_back(pem);
    });
  } else if (verb == "sign" && n >= 6) {
    std::vector<std::string> certificates;
    for (std::size_t i = 5; i < n; ++i) certificates.push_back(platform::files::readFile(args[i]));
    auto status = codesign::sign(args[2], args[3], platform::files::readFile(args[4]), certificates);
    if (status != 0) {
      std::fprintf(stderr, "platform-sim: signing failed: %d\n", static_cast<int>(status));
      return 1;
    }
  } else if (verb == "check" && (n == 3 || n == 4)) {
    std::optional<codesign::Code> code;
    std::optional<codesign::Requirement> requirement;
    auto status = codesign::createStaticCodeWithPath(args[2], code);
    if (status == 0 && n == 4) status = codesign::createRequirement(args[3], requirement);
    if (status == 0)
      status = codesign::checkValidity(
          *code,
          codesign::kSecCSCheckAllArchitectures | codesign::kSecCSCheckNestedCode | codesign::kSecCSStrictValidate,
          requirement ? &*requirement : nullptr);
    std::cout << status << "\n";
    return status == 0 ? 0 : 1;
  } else if (verb == "info" && n == 3) {
    std::optional<codesign::Code> code;
    codesign::SigningInformation info;
    auto status = codesign::createStaticCodeWithPath(args[2], code);
    if (status == 0) status = codesign::copySigningInformation(*code, codesign::kSecCSSigningInformation, info);
    if (status != 0) {
      std::fprintf(stderr, "platform-sim: %d\n", static_cast<int>(status));
      return 1;
    }
    print(
        {{"signed", info.signedCode},
         {"identifier", info.identifier ? nivola::json::Value(*info.identifier) : nivola::json::Value()},
         {"teamIdentifier", info.teamIdentifier ? nivola::json::Value(*info.teamIdentifier) : nivola::json::Value()}});
  } else {
    return usage();
  }
  return 0;
}

}  // namespace platform_sim
