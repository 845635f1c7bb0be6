/*
 * Builds the short text that shows a tool call's arguments in a chat. formatArgsInline handles
 * null and non-object arguments itself, then looks the tool's name up in a table of rules; a tool
 * without an entry gets the generic key list. Rules append to one shared output string through the
 * small add helpers, which mostly skip missing or non-text members, and the finished text is
 * shortened once more at the end. Nothing is kept between calls except the constant table.
 */
#include "telegram/text/tool_args_text.h"

#include <array>
#include <string_view>
#include <unordered_map>

#include "base/json.h"
#include "telegram/text/utf8.h"
#include "telegram/text/value_text.h"

namespace telegram {
namespace {

using base::Json;

// The Runes limits count characters and apply through truncateRunes; the chain id limit counts
// bytes. A command's own limit is lower than the object limit, which leaves room for the lines
// that follow it.
constexpr size_t kObjectMaxRunes = 800;
constexpr size_t kOtherMaxRunes = 500;
constexpr size_t kCommandMaxRunes = 600;
constexpr size_t kChainIDBytes = 8;
constexpr size_t kGeneralMaxLines = 3;

// The member `key` of `args` when it is a text; empty otherwise.
std::string_view text(const Json& args, std::string_view key) {
  // The result is a view into `args` and is valid only while `args` lives. A number or a list
  // counts as empty here, so the rules treat it like a missing member.
  const Json& v = base::member(args, key);
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

// Only a JSON boolean counts: the text "true" and the number 1 both give false.
bool isTrue(const Json& args, std::string_view key) {
  const Json& v = base::member(args, key);
  return v.is_boolean() && v.get<bool>();
}

// The first line of `s` shortened to `n` characters.
std::string headLine(std::string_view s, size_t n) { return truncateRunes(firstLine(s), n); }

// Appends `mark` and the member `key` when that member is a non-empty text.
void addMarked(std::string& out, const Json& args, std::string_view mark, std::string_view key) {
  // The mark is written only together with a value, so a missing member leaves no lone icon or
  // label behind.
  std::string_view v = text(args, key);
  if (v.empty()) return;
  out += mark;
  out += v;
}

// Appends `mark` and the first line of member `key` shortened to `n`
// characters when the member is a non-empty text.
void addMarkedLine(std::string& out, const Json& args, std::string_view mark, std::string_view key, size_t n) {
  std::string_view v = text(args, key);
  if (v.empty()) return;
  out += mark;
  out += headLine(v, n);
}

// Appends `mark` and the first bytes of a chain id when it is not empty.
void addChainID(std::string& out, const Json& args, std::string_view mark, std::string_view key) {
  std::string_view v = text(args, key);
  if (v.empty()) return;
  out += mark;
  out += prefixBytes(v, kChainIDBytes);
}

// Unlike addMarked, this writes the mark even without a session id, so the action's icon still
// shows.
void addSession(std::string& out, const Json& args, std::string_view mark) {
  out += mark;
  out += text(args, "session_id");
}

// --- "terminal", by action ---------------------------------------------

void terminalRun(std::string& out, const Json& args, std::string_view action) {
  // A call with no command refers to an existing session, so that is shown instead. Otherwise the
  // whole command is kept, line breaks included, up to its limit.
  std::string_view command = text(args, "command");
  if (command.empty()) {
    addMarked(out, args, "▶ session: ", "session_id");
    return;
  }
  while (!command.empty() && command.back() == '\n') command.remove_suffix(1);
  // Trailing newlines are gone by now, so the directory line, which brings its own "\n", follows
  // without an empty line between.
  out += "$ ";
  out += truncateRunes(command, kCommandMaxRunes);
  addMarked(out, args, "\n📂 ", "working_directory");
  if (action == "start") out += "\n▶ 后台运行";
  if (isTrue(args, "background")) out += "\n▶ 后台运行";
}

// Fallback for actions that terminalRule does not know: the command's first line if there is one,
// else the session if given.
void terminalOther(std::string& out, const Json& args) {
  std::string_view command = text(args, "command");
  if (!command.empty()) {
    out += "$ ";
    out += firstLine(command);
    return;
  }
  addMarked(out, args, "session: ", "session_id");
}

void terminalRule(std::string& out, const Json& args) {
  std::string_view action = text(args, "action");
  // A missing or non-text action reads as empty and is treated as a run.
  if (action.empty() || action == "run" || action == "start") return terminalRun(out, args, action);
  if (action == "read") {
    addSession(out, args, "📖 session: ");
    if (isTrue(args, "from_start")) out += " (from start)";
    return;
  }
  if (action == "send" || action == "input" || action == "write") {
    // The input is more telling than the session, so the session id appears only when no input
    // text was given.
    if (!text(args, "input").empty()) return addMarkedLine(out, args, "✏️ ", "input", 150);
    return addSession(out, args, "✏️ session: ");
  }
  if (action == "stop" || action == "kill") return addSession(out, args, "⏹ session: ");
  if (action == "list" || action == "status") return addSession(out, args, "📋 session: ");
  if (action == "resize") return addSession(out, args, "📐 session: ");
  if (action == "signal") {
    out += "⚡ ";
    out += text(args, "signal");
    out += " → ";
    out += text(args, "session_id");
    return;
  }
  terminalOther(out, args);
}

// --- the other tools with a rule ----------------------------------------

void fileRule(std::string& out, const Json& args, std::string_view tool) {
  // The path comes first for all file tools. The reading tools match neither branch below and show
  // nothing more.
  addMarked(out, args, "📁 ", "path");
  if (tool == "edit_file") {
    addMarkedLine(out, args, "\n  − ", "old_text", 100);
    addMarkedLine(out, args, "\n  + ", "new_text", 100);
  } else if (tool == "write_file" || tool == "file_writer") {
    addMarkedLine(out, args, "\n✏️ ", "content", 100);
  }
}

// A missing or non-boolean "enabled" shows as a wakeup. The unnamed last parameter is there to fit
// the Rule signature.
void idleRule(std::string& out, const Json& args, std::string_view) {
  out += isTrue(args, "enabled") ? "😴 idle" : "⚡ wakeup";
  addMarkedLine(out, args, " — ", "reason", 100);
}

void chainIDRule(std::string& out, const Json& args, std::string_view) { addChainID(out, args, "🔗 ", "chain_id"); }

using Rule = void (*)(std::string& out, const Json& args, std::string_view tool);

// Built on the first call and read-only afterwards; C++ makes that initialisation thread-safe. The
// keys are views of string literals, so they stay valid for the whole run. A new tool's rule
// belongs here, under its exact, case-sensitive name.
const std::unordered_map<std::string_view, Rule>& rules() {
  static const std::unordered_map<std::string_view, Rule> table = {
      {"fetch",
       [](std::string& out, const Json& a, std::string_view) {
         addMarked(out, a, "🌐 ", "url");
         std::string_view method = text(a, "method");
         // GET is the ordinary case and is left out; another method is shown in brackets, as in "🌐
         // <url> [POST]".
         if (!method.empty() && method != "GET") {
           out += " [";
           out += method;
           out += "]";
         }
       }},
      {"search", [](std::string& out, const Json& a, std::string_view) { addMarked(out, a, "🔍 ", "query"); }},
      {"terminal", [](std::string& out, const Json& a, std::string_view) { terminalRule(out, a); }},
      {"edit_file", fileRule},
      {"read_file", fileRule},
      {"file_reader", fileRule},
      {"write_file", fileRule},
      {"file_writer", fileRule},
      {"bark_send",
       [](std::string& out, const Json& a, std::string_view) {
         addMarked(out, a, "🔔 ", "title");
         addMarkedLine(out, a, "\n", "body", 150);
       }},
      {"spawn_chain", [](std::string& out, const Json& a, std::string_view) { addMarked(out, a, "🌱 ", "purpose"); }},
      {"close_chain", chainIDRule},
      {"resume_chain", chainIDRule},
      {"finish_chain",
       [](std::string& out, const Json& a, std::string_view) { addMarkedLine(out, a, "✓ ", "result_summary", 200); }},
      {"manage_skill",
       [](std::string& out, const Json& a, std::string_view) {
         addMarked(out, a, "⚙️ ", "action");
         addMarked(out, a, ": ", "names");
       }},
      {"recall_memory", [](std::string& out, const Json& a, std::string_view) { addMarked(out, a, "💭 ", "query"); }},
      {"send_to_chain",
       [](std::string& out, const Json& a, std::string_view) {
         addChainID(out, a, "→ chain: ", "target_chain_id");
         addMarkedLine(out, a, "\n💬 ", "message", 150);
       }},
      {"set_idle_mode", idleRule},
      {"idle_mode", idleRule},
      {"inspect_chains",
       [](std::string& out, const Json& a, std::string_view) {
         addChainID(out, a, "🔗 ", "chain_id");
         std::string_view mode = text(a, "mode");
         if (!mode.empty()) {
           out += " [";
           out += mode;
           out += "]";
         }
       }},
      {"multimodal_analyze",
       [](std::string& out, const Json& a, std::string_view) { addMarkedLine(out, a, "👁️ ", "prompt", 200); }},
      {"CallApplicationTool", [](std::string& out, const Json& a, std::string_view) { addMarked(out, a, "🔧 ", "name"); }},
      {"update_self_persona",
       [](std::string& out, const Json& a, std::string_view) {
         addMarked(out, a, "👤 ", "name");
         addMarkedLine(out, a, "\n🎭 ", "traits", 100);
       }},
  };
  return table;
}

// A null result tells formatArgsInline to use generalRule.
Rule ruleFor(std::string_view tool) {
  auto it = rules().find(tool);
  return it == rules().end() ? nullptr : it->second;
}

// Keys shown for a tool without a rule, in this order.
constexpr std::array<std::string_view, 19> kGeneralKeys = {
    "command", "query", "path", "url",     "text",       "content", "target", "chat_id", "purpose", "title",
    "prompt",  "name",  "action", "input", "session_id", "message", "body",   "key",     "names"};

// Unlike the tool rules, this also shows values that are not text, converted by argValueToString.
// With "query" = "x", an empty "path" and "url" = "u", it gives "  query: x" and "  url: u" on two
// lines.
std::string generalRule(const Json& args) {
  std::string out;
  size_t lines = 0;
  for (std::string_view key : kGeneralKeys) {
    const Json& v = base::member(args, key);
    if (v.is_null()) continue;
    std::string value = argValueToString(v);
    // Empty values are skipped before the counter moves, so they do not use up one of the three
    // entries.
    if (value.empty()) continue;
    out += "  ";
    out += key;
    out += ": ";
    out += value;
    out += '\n';
    // Counts entries rather than line breaks: a value that contains newlines still counts once.
    if (++lines == kGeneralMaxLines) break;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return truncateRunes(out, kObjectMaxRunes);
}

}  // namespace

// The order of the tests matters: rules look members up by key, so null and non-object arguments
// are dealt with first. A tool that has a rule never falls back to the generic list, so its text
// can be empty when none of the members it reads are present.
std::string formatArgsInline(std::string_view toolName, const nlohmann::json& args) {
  if (args.is_null()) return {};
  if (!args.is_object()) return truncateRunes(base::formatV(args), kOtherMaxRunes);
  Rule rule = ruleFor(toolName);
  if (rule == nullptr) return generalRule(args);
  std::string out;
  rule(out, args, toolName);
  // The helpers limit single members at most, and addMarked does not shorten at all, so this last
  // cut is what bounds a long url or path.
  return truncateRunes(out, kObjectMaxRunes);
}

}  // namespace telegram
