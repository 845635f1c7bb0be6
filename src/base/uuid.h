// Random (version 4) UUIDs in their 36-character lower-case form.
#pragma once

#include <string>

namespace base {
std::string newUUID();
}  // namespace base
