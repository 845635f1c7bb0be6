// RFC 3339 timestamps.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace base {

// Whole seconds with the local zone offset ("Z" for UTC).
std::string formatRFC3339(std::chrono::system_clock::time_point t);
inline std::string nowRFC3339() { return formatRFC3339(std::chrono::system_clock::now()); }

// Fractional seconds (nanoseconds, trailing zeros dropped), local offset.
std::string formatRFC3339Nano(std::chrono::system_clock::time_point t);

// Parses an RFC 3339 timestamp (fractional seconds optional).
bool parseRFC3339(std::string_view text, std::chrono::system_clock::time_point* out);

}  // namespace base
