// The world hostsim's host model starts with: three thought chains (a main
// chain and two children with purposes and aliases), three skills, and LLM
// channels, models and a chat route.
#pragma once

#include <memory>

#include "support/host_model.h"

namespace hostsim {

// The child chain that plans a trip.
inline constexpr const char* kTripChainID = "8b4e6d10-trvl-4c2a-9f3e-c0ffee000002";

std::shared_ptr<testsupport::HostModel> demoWorld();

}  // namespace hostsim
