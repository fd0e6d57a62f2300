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
  RimeTraits traits = orvane::rimeTraits(shared.c_str(), user.c_str(), logs.c_str());
  api->setup(&traits);
  api->initialize(&traits);
  if (api->start_maintenance(False)) api->join_maintenance_thread();
  return api;
}

}  // namespace bench
