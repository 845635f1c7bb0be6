/*
 * Builds the message text for a tool call or its result from JSON content. formatToolEventText
 * checks the node type, lets writeCall or writeResult append plain and tagged pieces to a Message,
 * then renders it once. Escaping, UTF-8 repair and the length limit are applied in that last step,
 * so the writers pass raw text. Tool names are looked up exactly in toolIcons first, with rules as
 * fallback. Output goes through toolResultSummary, whose empty answer makes writeOutput show the
 * output itself.
 */
#include "telegram/text/tool_event_text.h"

#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "telegram/text/html_escape.h"
#include "telegram/text/tool_args_text.h"
#include "telegram/text/utf8.h"
#include "telegram/text/value_text.h"

namespace telegram {

const std::array<ToolEntry, 35> toolIcons = {{
    {"terminal", "💻", "Terminal"},
    {"search", "🔍", "Search"},
    {"send_message", "📨", "Send Message"},
    {"recall_memory", "🧠", "Recall Memory"},
    {"fetch", "🌐", "Fetch URL"},
    {"edit_file", "✏️", "Edit File"},
    {"read_file", "📖", "Read File"},
    {"file_reader", "📖", "Read File"},
    {"write_file", "📝", "Write File"},
    {"file_writer", "📝", "Write File"},
    {"bark_send", "🔔", "Push Notification"},
    {"spawn_chain", "🔗", "Spawn Chain"},
    {"finish_chain", "✅", "Finish Chain"},
    {"close_chain", "🚫", "Close Chain"},
    {"resume_chain", "🔄", "Resume Chain"},
    {"inspect_chains", "📋", "Inspect Chains"},
    {"send_to_chain", "📤", "Send to Chain"},
    {"manage_skill", "⚙️", "Manage Skill"},
    {"multimodal_analyze", "👁️", "Multimodal Analyze"},
    {"telegram_download", "📥", "Download File"},
    {"tailscale_status", "🌐", "Tailscale Status"},
    {"tailscale_login", "🔑", "Tailscale Login"},
    {"tailscale_configure", "🔧", "Tailscale Config"},
    {"ListApplications", "📱", "List Apps"},
    {"SearchApplications", "🔎", "Search Apps"},
    {"OpenApplication", "📂", "Open App"},
    {"CloseApplication", "📁", "Close App"},
    {"InstallApplication", "📦", "Install App"},
    {"CallApplicationTool", "📲", "App Tool"},
    {"set_idle_mode", "😴", "Set Idle Mode"},
    {"idle_mode", "😴", "Idle Mode"},
    {"update_self_persona", "🎭", "Update Persona"},
    {"route_perception_to_chain", "📨", "Route Perception"},
    {"feishu_download", "📥", "Feishu Download"},
    {"manage_plugin_config", "🔌", "Plugin Config"},
}};

namespace {

using base::Json;

// The index is built on the first call and is not freed, so it stays usable during static
// destruction. Its keys and pointers refer to toolIcons; should a name stand there twice, emplace
// keeps the first entry.
const ToolEntry* findTool(std::string_view name) {
  static const auto* const index = [] {
    auto* m = new std::unordered_map<std::string_view, const ToolEntry*>();
    for (const ToolEntry& e : toolIcons) m->emplace(e.name, &e);
    return m;
  }();
  auto it = index->find(name);
  return it == index->end() ? nullptr : it->second;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Icons by the shape of an unknown name, first match wins.
struct IconRule {
  bool (*matches)(std::string_view name);
  std::string_view icon;
};
// Order decides between overlapping rules: "sdrama_download" gets 🎬, not 📥, and "search_memory"
// gets 🧠 because the memory rule stands before the search rule. The lambdas capture nothing, which
// lets them convert to the function pointers in IconRule.
constexpr IconRule kIconRules[] = {
    {[](std::string_view n) { return n.starts_with("sdrama_"); }, "🎬"},
    {[](std::string_view n) { return n.ends_with("_download"); }, "📥"},
    {[](std::string_view n) { return n.starts_with("tailscale_"); }, "🌐"},
    {[](std::string_view n) { return contains(n, "file"); }, "📄"},
    {[](std::string_view n) { return contains(n, "chain"); }, "🔗"},
    {[](std::string_view n) { return contains(n, "skill"); }, "⚙️"},
    {[](std::string_view n) { return contains(n, "memory") || contains(n, "recall"); }, "🧠"},
    {[](std::string_view n) { return contains(n, "search"); }, "🔍"},
    {[](std::string_view n) { return contains(n, "message") || contains(n, "send"); }, "📨"},
};
constexpr std::string_view kDefaultIcon = "🔧";

// --- output summaries ----------------------------------------------------

constexpr size_t kSummaryLineRunes = 200;
constexpr size_t kTerminalLineRunes = 300;
// Counted from the start of the output, so an exit line after the eighth content line is not
// looked at.
constexpr size_t kTerminalMaxPicked = 8;
constexpr size_t kLongOutputBytes = 600;

std::string linesTotal(size_t count) { return "\n… (" + std::to_string(count) + " lines total)"; }

// The words match anywhere in the line, so "Exit Code: 1" counts and so does "0 errors".
bool isExitLine(std::string_view line) {
  std::string lower = base::toLower(line);
  for (std::string_view word : {"exit code", "exit_status", "error", "failed", "panic"}) {
    if (contains(lower, word)) return true;
  }
  return false;
}

// The indexes are not checked, so callers pass only those below picked.size().
bool equalsAny(const std::string& line, const std::vector<std::string>& picked, std::initializer_list<size_t> at) {
  for (size_t i : at) {
    if (picked[i] == line) return true;
  }
  return false;
}

// Output of at most 600 bytes, or with at most three picked lines, is shown as picked. Longer
// output is thinned out, and the first exit line is added unless its text equals a line already
// shown. With eight lines picked, 0, 1, 6 and 7 are shown, and an exit line at 3 follows them
// after ⚠️.
std::string terminalSummary(std::string_view output) {
  std::vector<std::string> picked;
  std::string exitLine;
  bool haveExit = false;
  for (std::string& line : contentLines(output, true, kTerminalMaxPicked)) {
    if (!haveExit && isExitLine(line)) {
      exitLine = line;
      haveExit = true;
    }
    picked.push_back(truncateRunes(line, kTerminalLineRunes));
  }
  size_t n = picked.size();
  bool longOutput = output.size() > kLongOutputBytes;
  // From five lines on, the first two and the last two cannot overlap and at least one line lies
  // between them. The bound also keeps n - 2 from wrapping.
  if (longOutput && n >= 5) {
    std::string out = joinLines(picked, 0, 2) + "\n…\n" + joinLines(picked, n - 2, 2);
    if (haveExit && !equalsAny(exitLine, picked, {0, 1, n - 2, n - 1})) out += "\n⚠️ " + exitLine;
    return out + linesTotal(totalLineCount(output));
  }
  if (longOutput && n == 4) {
    std::string out = joinLines(picked, 0, 3);
    if (haveExit && !equalsAny(exitLine, picked, {0, 1, 2})) out += "\n…\n⚠️ " + exitLine;
    return out + linesTotal(totalLineCount(output));
  }
  return joinLines(picked);
}

std::string searchSummary(std::string_view output) {
  std::string out = joinLines(contentLines(output, true, 3));
  if (out.empty()) return out;
  // This count takes in blank and separator lines, which the shown lines leave out, so it can
  // exceed three even when fewer than three lines are shown.
  size_t total = totalLineCount(output);
  if (total > 3) out += linesTotal(total);
  return out;
}

// Unlike the terminal and search summaries, this one keeps lines that begin with "===" and gives
// no total.
std::string contentSummary(std::string_view output) {
  auto lines = contentLines(output, false, 4);
  for (auto& line : lines) line = truncateRunes(line, kSummaryLineRunes);
  return joinLines(lines);
}

// `mark` and the first line of the output, shortened; empty when that line is.
std::string markedFirstLine(std::string_view mark, std::string_view output) {
  // Only the text before the first line feed counts, so output that starts with a blank line gives
  // no summary and writeOutput falls back to the output itself.
  std::string line = firstLine(output);
  if (line.empty()) return {};
  return std::string(mark) + truncateRunes(line, kSummaryLineRunes);
}

enum class Summary { kTerminal, kSearch, kFirstLine, kContent, kSpawn, kSendToChain, kSkill };

// A new Summary value needs a case in toolResultSummary as well as its entry here.
const std::unordered_map<std::string_view, Summary>& summaryRules() {
  static const std::unordered_map<std::string_view, Summary> table = {
      {"terminal", Summary::kTerminal},
      {"search", Summary::kSearch},
      {"edit_file", Summary::kFirstLine},
      {"write_file", Summary::kFirstLine},
      {"file_writer", Summary::kFirstLine},
      {"recall_memory", Summary::kContent},
      {"fetch", Summary::kContent},
      {"read_file", Summary::kContent},
      {"file_reader", Summary::kContent},
      {"multimodal_analyze", Summary::kContent},
      {"spawn_chain", Summary::kSpawn},
      {"send_to_chain", Summary::kSendToChain},
      {"manage_skill", Summary::kSkill},
  };
  return table;
}

// --- message building ----------------------------------------------------

// A message under construction: plain-text pieces, each either loose or
// wrapped in one element. Rendering escapes the text and keeps the visible
// text within Telegram's limit.
class Message {
 public:
  void text(std::string t) { pieces_.push_back({{}, std::move(t), {}}); }
  // The tags are held as views and written unescaped, so they must be fixed markup that outlives
  // the message.
  void element(std::string_view open, std::string t, std::string_view close) {
    pieces_.push_back({open, std::move(t), close});
  }

  // Measures all pieces, then writes them while using up the budget. With a limit of 4096 and
  // pieces of 4000 and 1000 units, the budget is 4095: the first piece leaves 95, and the second
  // is cut to 95 units plus "…" before its tag is closed. maxUnits must be at least 1, or the
  // subtraction wraps for an over-long text.
  std::string render(size_t maxUnits) {
    size_t total = 0;
    for (Piece& p : pieces_) {
      // Repair comes before counting because utf16Length and prefixUTF16 expect valid UTF-8, and a
      // replacement can change the length.
      p.text = toValidUTF8(std::move(p.text));
      total += utf16Length(p.text);
    }
    // Over the limit: keep what fits before the ellipsis, which takes the
    // last unit.
    size_t budget = total <= maxUnits ? total : maxUnits - 1;
    std::string out;
    for (const Piece& p : pieces_) {
      size_t units = utf16Length(p.text);
      bool cut = units > budget;
      out += p.open;
      if (cut) {
        // Cutting before escaping keeps an HTML entity from being split, and leaves the added
        // characters out of the count.
        appendTelegramHTMLEscaped(out, prefixUTF16(p.text, budget));
        out += "…";
      } else {
        appendTelegramHTMLEscaped(out, p.text);
        budget -= units;
      }
      out += p.close;
      if (cut) break;
    }
    return out;
  }

 private:
  struct Piece {
    std::string_view open;
    std::string text;
    std::string_view close;
  };
  std::vector<Piece> pieces_;
};

constexpr size_t kErrorMaxRunes = 300;
constexpr size_t kRawOutputMaxBytes = 1000;

// "name", or "tool_name" when "name" is empty or no text.
std::string toolNameOf(const Json& content) {
  const Json& name = base::member(content, "name");
  if (name.is_string() && !name.get_ref<const std::string&>().empty()) return name.get<std::string>();
  const Json& alt = base::member(content, "tool_name");
  return alt.is_string() ? alt.get<std::string>() : std::string();
}

// The view points into the JSON string itself, so it holds only while that value lives unchanged.
std::string_view textMemberView(const Json& obj, std::string_view key) {
  const Json& v = base::member(obj, key);
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

void writeCall(Message& m, const std::string& name, const Json& content) {
  m.text(toolIconFor(name) + " ");
  m.element("<b>", toolLabelFor(name), "</b>");
  m.text("\n");
  std::string args = formatArgsInline(name, base::member(content, "args"));
  if (!args.empty()) m.element("<code>", std::move(args), "</code>");
}

// The exit code is shown whenever the key is present, zero included; the background mark needs a
// boolean true.
void writeTerminalStatus(Message& m, const Json& data) {
  if (data.contains("exit_code")) {
    m.text(" ");
    m.element("<code>", "exit " + std::to_string(base::toInt64(base::member(data, "exit_code"))), "</code>");
  }
  const Json& background = base::member(data, "background");
  if (background.is_boolean() && background.get<bool>()) {
    m.text(" ");
    m.element("<code>", "后台", "</code>");
  }
}

// Three steps: the summary if there is one, else the whole output up to 1000 bytes, else its
// beginning in a quote the reader can expand. prefixBytes may give slightly less than 1000 bytes
// so as not to split a character.
void writeOutput(Message& m, const std::string& name, std::string_view output) {
  m.text("\n");
  std::string summary = toolResultSummary(name, output);
  if (!summary.empty()) return m.text(std::move(summary));
  if (output.size() <= kRawOutputMaxBytes) return m.text(std::string(output));
  m.element("<blockquote expandable>", std::string(prefixBytes(output, kRawOutputMaxBytes)) + "…", "</blockquote>");
}

void writeResult(Message& m, const std::string& name, const Json& content, const Json* savedArgs) {
  const Json& success = base::member(content, "success");
  // Only a boolean false gives ❌; null or a value of another type gives ✅.
  m.text(success.is_boolean() && !success.get<bool>() ? "❌" : "✅");
  if (!name.empty()) {
    m.text(" " + toolIconFor(name) + " ");
    m.element("<b>", toolLabelFor(name), "</b>");
  } else {
    m.text(" ");
    m.element("<b>", "Tool Result", "</b>");
  }
  const Json& data = base::member(content, "data");
  if (name == "terminal" && data.is_object()) writeTerminalStatus(m, data);
  m.text("\n");

  // Saved arguments win whatever their type, unless null; the content's own are used only when
  // they are an object. The pointer borrows from either one without copying.
  const Json* args = savedArgs != nullptr && !savedArgs->is_null() ? savedArgs : nullptr;
  const Json& contentArgs = base::member(content, "args");
  if (args == nullptr && contentArgs.is_object()) args = &contentArgs;
  if (args != nullptr) {
    std::string line = formatArgsInline(name, *args);
    if (!line.empty()) {
      m.element("<code>", std::move(line), "</code>");
      m.text("\n");
    }
  }

  // An error is shown whatever "success" says, and does not suppress the output.
  std::string_view error = textMemberView(content, "error");
  if (!error.empty()) m.text("\n⚠️ " + truncateRunes(error, kErrorMaxRunes) + "\n");
  std::string_view output = textMemberView(content, "output");
  if (!output.empty()) writeOutput(m, name, output);
}

}  // namespace

std::string toolIconFor(std::string_view name) {
  if (const ToolEntry* e = findTool(name)) return std::string(e->icon);
  for (const IconRule& rule : kIconRules) {
    if (rule.matches(name)) return std::string(rule.icon);
  }
  return std::string(kDefaultIcon);
}

// Only a lower-case ASCII letter right at the start of a part is raised, so "get_3d_view" becomes
// "Get 3d View". Each "_" turns into one blank, so two in a row leave two blanks.
std::string toolLabelFor(std::string_view name) {
  if (const ToolEntry* e = findTool(name)) return std::string(e->label);
  std::string out(name);
  if (!contains(name, "_")) return out;
  bool partStart = true;
  for (char& c : out) {
    if (c == '_') {
      c = ' ';
      partStart = true;
      continue;
    }
    if (partStart && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    partStart = false;
  }
  return out;
}

std::string toolResultSummary(std::string_view toolName, std::string_view output) {
  if (output.empty()) return {};
  auto it = summaryRules().find(toolName);
  if (it == summaryRules().end()) return {};
  // Without a default case, compilers can warn about a Summary value that has no case here.
  switch (it->second) {
    case Summary::kTerminal: return terminalSummary(output);
    case Summary::kSearch: return searchSummary(output);
    case Summary::kFirstLine: return truncateRunes(firstLine(output), kSummaryLineRunes);
    case Summary::kContent: return contentSummary(output);
    case Summary::kSpawn: return markedFirstLine("🌱 ", output);
    case Summary::kSendToChain: return markedFirstLine("📤 ", output);
    case Summary::kSkill: return markedFirstLine("⚙️ ", output);
  }
  return {};
}

// savedArgs matters only for results; a call takes its arguments from the content. The pieces own
// copies of their text, so the inputs need to live only through this call.
std::string formatToolEventText(std::string_view nodeType, const nlohmann::json& content, const nlohmann::json* savedArgs) {
  if (!content.is_object()) return {};
  bool call = nodeType == "tool_call";
  if (!call && nodeType != "tool_result") return {};
  std::string name = toolNameOf(content);
  Message m;
  if (call) {
    writeCall(m, name, content);
  } else {
    writeResult(m, name, content, savedArgs);
  }
  return m.render(kTelegramTextMaxUnits);
}

}  // namespace telegram
