// The world hostsim's host model starts with: three thought chains (a main
// chain and two children with purposes and aliases), three skills, and LLM
// channels, models and a chat route.
#pragma once

#include <memory>

#include "support/host_model.h"

namespace hostsim {

std::shared_ptr<testsupport::HostModel> demoWorld();

}  // namespace hostsim
