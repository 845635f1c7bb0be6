#pragma once

namespace testsupport {
// Path of the built telegram-bot executable.
const char* botBinary();
// The tests/ folder of the source tree.
const char* sourceDir();
}  // namespace testsupport
