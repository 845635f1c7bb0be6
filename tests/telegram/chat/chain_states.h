// Chains of the host model as the SDK's records, for the tests that call the
// chain views directly.
#pragma once

#include <gtest/gtest.h>

#include "pluginsdk/service_records.h"
#include "support/host_model.h"

namespace telegram {

// `s` as a ChainState record; a record that does not decode fails the test.
inline pluginsdk::ChainState state(const testsupport::ChainSpec& s) {
  pluginsdk::ChainState c;
  EXPECT_FALSE(pluginsdk::fromJSON(s.json(), c));
  return c;
}

}  // namespace telegram
