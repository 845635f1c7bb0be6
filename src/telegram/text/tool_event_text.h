// The text of a tool event message: one short Telegram HTML message per
// tool call of a thought chain, edited to show the result when it comes.
//
// The host's tools are known by name (toolIcons gives each an icon and a
// label); other names get an icon and a label by rule. The argument line
// comes from formatArgsInline, the result from a per-tool summary of the
// output. Every message fits Telegram's limit of kTelegramTextMaxUnits
// visible UTF-16 code units: an over-long one is cut at the end, on a
// character boundary, with "…" and its open tag closed.
//
// Pure functions, safe from any thread; the tables are read-only.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace telegram {

// The most UTF-16 code units of visible text that Telegram takes in one
// message.
inline constexpr size_t kTelegramTextMaxUnits = 4096;

// One known tool: its name, icon and readable label.
struct ToolEntry {
  std::string_view name;
  std::string_view icon;
  std::string_view label;
};

// The known tools. Lookups by name are exact and case-sensitive.
extern const std::array<ToolEntry, 35> toolIcons;

// The tool's icon: from toolIcons, else by the shape of the name, else "🔧".
[[nodiscard]] std::string toolIconFor(std::string_view name);

// The tool's label: from toolIcons; else the name itself when it has no
// "_"; else its "_"-separated parts with their first letters upper-cased,
// joined with blanks ("my_tool_x" → "My Tool X").
[[nodiscard]] std::string toolLabelFor(std::string_view name);

// A few lines summing up the printed output of tool `toolName`, as plain
// text; empty when the tool has no summary rule or the rule finds nothing.
[[nodiscard]] std::string toolResultSummary(std::string_view toolName, std::string_view output);

// The message for a "tool_call" or "tool_result" node with the node's
// `content` object. `savedArgs` are the arguments kept from the call's
// message (nullptr or null for none; the content's "args" are used then).
// Empty when `content` is no object or `nodeType` is neither node type.
[[nodiscard]] std::string formatToolEventText(std::string_view nodeType, const nlohmann::json& content,
                                              const nlohmann::json* savedArgs);

}  // namespace telegram
