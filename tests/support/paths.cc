// Locations of build products that tests start as child processes.
#include "support/paths.h"

#include "base/task.h"

namespace testsupport {
const char* botBinary() { return TELEGRAM_BOT_BIN; }
const char* sourceDir() { return TEST_SOURCE_DIR; }
}  // namespace testsupport

namespace {
// Writes to a closed pipe or socket must fail as errors, not kill the tests.
[[maybe_unused]] const bool kSigpipeIgnored = [] {
  base::ignoreSigpipe();
  return true;
}();
}  // namespace
