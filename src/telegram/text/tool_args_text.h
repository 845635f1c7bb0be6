// The argument line of a tool event message: the few arguments of a tool
// call worth showing, on one to three short lines.
//
// Known tools have their own rule (which members, with which marks and
// limits); any other tool shows up to three of a fixed list of common
// members. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace telegram {

// The argument line of tool `toolName` called with `args` (any value), as
// plain text (not escaped); empty when there is nothing to show. An object
// gives at most 800 characters plus "…", any other value its %v form cut to
// 500 characters.
[[nodiscard]] std::string formatArgsInline(std::string_view toolName, const nlohmann::json& args);

}  // namespace telegram
