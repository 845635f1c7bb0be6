// Locations of build products that tests start as child processes.
#include "support/paths.h"

namespace testsupport {
const char* botBinary() { return TELEGRAM_BOT_BIN; }
const char* sourceDir() { return TEST_SOURCE_DIR; }
}  // namespace testsupport
