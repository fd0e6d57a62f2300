#pragma once
// The bare librime start-up the references share: the host's start-up values, the engine's own
// modules, maintenance joined. No Engine, no JSON: the floor our programs are measured against.
#include <string>

#include <rime_api.h>

#include "engine/module_list.h"

namespace bench {

inline RimeApi* startBareRime(const std::string& shared, const std::string& user, const std::string& logs) {
  orvane::requireOwnModules();  // the schemas' translator is one of them
  RimeApi* api = rime_get_api();
  RimeTraits traits{};
  RIME_STRUCT_INIT(RimeTraits, traits);
  traits.shared_data_dir = shared.c_str();
  traits.user_data_dir = user.c_str();
  traits.distribution_name = "Orvane Input";
  traits.distribution_code_name = "orvane";
  traits.distribution_version = "0.1";
  traits.app_name = "rime.orvane.macos";
  traits.modules = orvane::rimeModules();
  traits.min_log_level = 2;
  traits.log_dir = logs.c_str();
  api->setup(&traits);
  api->initialize(&traits);
  if (api->start_maintenance(False)) api->join_maintenance_thread();
  return api;
}

}  // namespace bench
