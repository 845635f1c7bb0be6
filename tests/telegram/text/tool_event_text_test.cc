/*
 * Tool calls and results become Telegram HTML messages here, and the tests follow the stages of
 * that work: icon and label for a name, a short summary of the output, then the complete message
 * with header, arguments, error and output. The numbered-line helpers supply long terminal output
 * and the matching expected lines. Tables of whole messages go through one loop that also runs an
 * HTML checker on the result. The last tests push messages past Telegram's length limit, which is
 * counted in UTF-16 units of visible text, and check where the cut falls.
 */
#include "telegram/text/tool_event_text.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "../../../fuzz/telegram_html_check.h"
#include "../../../fuzz/telegram_text_length.h"
#include "base/json.h"
#include "support/test_helpers.h"

namespace telegram {
namespace {

using base::Json;

using testsupport::parse;

// `n` lines "line <i> ..." padded to about 50 bytes, joined with line feeds.
std::string numberedLines(int n, int errorAt) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    // The line feed goes between lines and not after the last one. A trailing one would add an
    // empty line to the total, and "40 lines total" in the expected texts would become 41.
    if (i > 1) out += '\n';
    // Forty such lines come to nearly 2000 bytes, enough for the terminal summary to treat them as
    // long output. An errorAt outside 1 to n marks no line.
    out += "line " + std::to_string(i) + (i == errorAt ? " Error: boom" : "") + " " + std::string(40, '.');
  }
  return out;
}

// Gives line i exactly as numberedLines writes it, so expected texts can be put together from
// single lines. The two formats must change together, and errorAt must be the same in both calls.
std::string numberedLine(int i, int errorAt) {
  return "line " + std::to_string(i) + (i == errorAt ? " Error: boom" : "") + " " + std::string(40, '.');
}

TEST(ToolTableTest, NamesAreUniqueAndWinOverTheRules) {
  std::set<std::string_view> names;
  for (const ToolEntry& e : toolIcons) {
    // insert reports false for a name that is already in the set, so a duplicate row fails here by
    // name. The set holds views, which stay valid because the table outlives the test.
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    EXPECT_EQ(toolIconFor(e.name), e.icon) << e.name;
    EXPECT_EQ(toolLabelFor(e.name), e.label) << e.name;
  }
  // The loop above takes its expectations from the table itself and cannot notice a changed row.
  // These literals pin the rows where the table must win: by the rules, "read_file" would get 📄
  // and "tailscale_configure" would be labelled "Tailscale Configure".
  struct Case {
    std::string name, icon, label;
  };
  // Rows whose name a rule would give another icon or label.
  const Case cases[] = {
      {"read_file", "📖", "Read File"},
      {"file_writer", "📝", "Write File"},
      {"telegram_download", "📥", "Download File"},
      {"tailscale_login", "🔑", "Tailscale Login"},
      {"tailscale_configure", "🔧", "Tailscale Config"},
      {"send_to_chain", "📤", "Send to Chain"},
      {"finish_chain", "✅", "Finish Chain"},
      {"manage_skill", "⚙️", "Manage Skill"},
      {"multimodal_analyze", "👁️", "Multimodal Analyze"},
      {"route_perception_to_chain", "📨", "Route Perception"},
      {"idle_mode", "😴", "Idle Mode"},
      {"CallApplicationTool", "📲", "App Tool"},
      {"manage_plugin_config", "🔌", "Plugin Config"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toolIconFor(c.name), c.icon) << c.name;
    EXPECT_EQ(toolLabelFor(c.name), c.label) << c.name;
  }
}

// Many names fit several rules, so the order decides: "sdrama_file_download" is a drama before it
// is a download or a file, "my_file_chain" a file before a chain, and "recall_search" a memory
// before a search. Matching works on parts of words, so "profile" counts as a file and "sender" as
// a message. It is case-sensitive, and "sdrama" or "download" without the underscore gets the
// default icon.
TEST(ToolIconTest, RulesForUnknownNamesFirstMatchWins) {
  struct Case {
    std::string name, icon;
  };
  const Case cases[] = {
      {"sdrama_play", "🎬"},      {"sdrama_file_download", "🎬"}, {"sdrama", "🔧"},
      {"foo_download", "📥"},     {"file_download", "📥"},        {"download", "🔧"},
      {"tailscale_file", "🌐"},   {"my_file_chain", "📄"},        {"profile", "📄"},
      {"chain_skill", "🔗"},      {"skill_memory", "⚙️"},        {"recall_search", "🧠"},
      {"memory", "🧠"},           {"search_message", "🔍"},       {"sender", "📨"},
      {"message", "📨"},          {"my_tool_x", "🔧"},            {"", "🔧"},
      {"FILE_Search", "🔧"},      {"Terminal", "🔧"},
  };
  for (const Case& c : cases) EXPECT_EQ(toolIconFor(c.name), c.icon) << c.name;
}

// A name without an underscore is returned unchanged, so "plain" keeps its small letter. Otherwise
// each underscore becomes one space, which is why "a__b" has two, and each part gets a capital
// first letter. Only ASCII letters are raised: the "ü" stays small.
TEST(ToolLabelTest, RulesForUnknownNames) {
  struct Case {
    std::string name, label;
  };
  const Case cases[] = {
      {"my_tool_x", "My Tool X"}, {"plain", "plain"},   {"Terminal", "Terminal"}, {"a__b", "A  B"},
      {"_lead", " Lead"},         {"trail_", "Trail "}, {"x_9abc", "X 9abc"},     {"über_x", "über X"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(toolLabelFor(c.name), c.label) << c.name;
}

// For search, blank lines and lines starting with "===" are skipped and three of the rest are
// shown. The total counts raw lines, so the first row reports 6, and "a\nb\nc\n" reports 4 because
// of the empty piece after the last line feed. Tools that show one line take the very first, even
// when it is blank: "\nsecond" gives nothing. fetch keeps its "===" line, since only some tools
// treat it as a separator. An empty result tells the caller that there is no summary.
TEST(ToolResultSummaryTest, PerToolRules) {
  struct Case {
    std::string tool, output, want;
  };
  // Longer than the limit of 200 characters, which applies to each line separately: in the
  // read_file row the "z" on the second line survives.
  std::string long250(250, 'y');
  const Case cases[] = {
      {"search", "=== Results ===\n1. a\n\n2. b\n3. c\n4. d", "1. a\n2. b\n3. c\n… (6 lines total)"},
      {"search", "one\ntwo", "one\ntwo"},
      {"search", "a\nb\nc\n", "a\nb\nc\n… (4 lines total)"},
      {"search", "===\n\n\n\n", ""},
      {"edit_file", "  Updated file\nmore", "Updated file"},
      {"write_file", long250, std::string(200, 'y') + "…"},
      {"file_writer", "\nsecond", ""},
      {"recall_memory", "a\n\n b \nc\nd\ne", "a\nb\nc\nd"},
      {"fetch", "=== x\ny", "=== x\ny"},
      {"read_file", long250 + "\nz", std::string(200, 'y') + "…\nz"},
      {"file_reader", " \n \n", ""},
      {"multimodal_analyze", "a cat", "a cat"},
      {"spawn_chain", "Spawned abc\nmore", "🌱 Spawned abc"},
      {"spawn_chain", "\nSpawned", ""},
      {"send_to_chain", "sent", "📤 sent"},
      {"manage_skill", long250, "⚙️ " + std::string(200, 'y') + "…"},
      {"my_tool", "output", ""},
      {"Search", "output", ""},
      {"search", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(toolResultSummary(c.tool, c.output), c.want) << c.tool << ": " << c.output;
}

TEST(ToolResultSummaryTest, Terminal) {
  auto l = numberedLine;
  std::string lines = "\n";
  struct Case {
    const char* name;
    std::string output, want;
  };
  // The line has 707 characters. As a picked line it is cut to 300, "panic: " plus 293 more, and
  // so no longer equals the exit line, which is therefore repeated in full.
  std::string longExit = "panic: " + std::string(700, 'p');
  // Three lines of 202 characters make the output long while leaving few lines, which reaches the
  // branches for three and four content lines.
  std::string fourLong = "a " + std::string(200, 'a') + "\nb " + std::string(200, 'b') + "\nc " + std::string(200, 'c') +
                         "\nd exit code 2";
  std::string fourShown = "a " + std::string(200, 'a') + "\nb " + std::string(200, 'b') + "\nc " + std::string(200, 'c');
  const Case cases[] = {
      {"short output: all content lines", "a\n\n=== sep ===\nb\n  c  \n", "a\nb\nc"},
      {"short output: at most 8 lines", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10", "1\n2\n3\n4\n5\n6\n7\n8"},
      {"blank output", "\n \n=== x\n", ""},
      {"long output, error in line 3: shown apart", numberedLines(40, 3),
       l(1, 3) + "\n" + l(2, 3) + "\n…\n" + l(7, 3) + "\n" + l(8, 3) + "\n⚠️ " + l(3, 3) + "\n… (40 lines total)"},
      {"long output, error in line 2: already shown", numberedLines(40, 2),
       l(1, 2) + "\n" + l(2, 2) + "\n…\n" + l(7, 2) + "\n" + l(8, 2) + "\n… (40 lines total)"},
      {"long output, error after line 8: not met", numberedLines(40, 9),
       l(1, 9) + "\n" + l(2, 9) + "\n…\n" + l(7, 9) + "\n" + l(8, 9) + "\n… (40 lines total)"},
      {"long output, 4 lines, exit line last", fourLong, fourShown + "\n…\n⚠️ d exit code 2\n… (4 lines total)"},
      {"long output, 4 lines, exit line shown", "x FAILED\n" + fourShown + "\n",
       "x FAILED\na " + std::string(200, 'a') + "\nb " + std::string(200, 'b') + "\n… (5 lines total)"},
      {"long output, 3 lines: all of them", fourShown, fourShown},
      {"the exit line is whole, the picked line cut", longExit + "\n2\n3\n4\n5",
       std::string("panic: ") + std::string(293, 'p') + "…\n2\n…\n4\n5\n⚠️ " + longExit + "\n… (5 lines total)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toolResultSummary("terminal", c.output), c.want);
  }
}

// The word stands third of five lines. Only the first two and last two are picked, so it can
// appear only as the separate exit line.
TEST(ToolResultSummaryTest, TerminalExitWords) {
  // Any of the words, in any case, makes the line the exit line.
  for (std::string word : {"EXIT CODE 1", "exit_status=2", "Error", "build FAILED", "Panic"}) {
    // The 700 characters make the output long; in short output the exit line would not be set
    // apart.
    std::string out = "head " + std::string(700, 'h') + "\nx\n" + word + "\ny\nz";
    EXPECT_NE(toolResultSummary("terminal", out).find("⚠️ " + word), std::string::npos) << word;
  }
  // The same layout with a hyphen in place of the space or underscore: "exit-code" is not among
  // the words, so no warning may appear.
  std::string out = "head " + std::string(700, 'h') + "\nx\nexit-code\ny\nz";
  EXPECT_EQ(toolResultSummary("terminal", out).find("⚠️"), std::string::npos);
}

struct EventCase {
  const char* name;
  std::string nodeType;
  std::string content;  // JSON
  // Empty and "null" are different inputs: the first passes no pointer at all, the second a
  // pointer to a JSON null. Both must fall back to the arguments in the content.
  std::string saved;    // JSON, empty for none
  std::string want;
};

void runEventCases(std::initializer_list<EventCase> cases) {
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json content = parse(c.content);
    Json saved = c.saved.empty() ? Json() : parse(c.saved);
    // saved is a local of this loop, so the pointer is valid for the length of the call.
    std::string got = formatToolEventText(c.nodeType, content, c.saved.empty() ? nullptr : &saved);
    EXPECT_EQ(got, c.want);
    // The checker returns an empty string when it finds no fault. This also catches an expected
    // text that is itself badly formed.
    EXPECT_EQ(check::checkTelegramHTML(got), "");
  }
}

// The header ends with a line feed even when no arguments follow. "name" is used only if it is
// text and not empty, otherwise "tool_name" is tried. Escaping comes last, after the label and the
// argument line are built, so it covers both: a<b becomes a&lt;b in either place.
TEST(FormatToolEventTextTest, Calls) {
  runEventCases({
      {"known tool with arguments", "tool_call", R"({"name":"search","args":{"query":"a<b & \"c\""}})", "",
       "🔍 <b>Search</b>\n<code>🔍 a&lt;b &amp; &quot;c&quot;</code>"},
      {"tool_name when name is empty", "tool_call", R"({"name":"","tool_name":"my_tool","args":{"query":"q"}})", "",
       "🔧 <b>My Tool</b>\n<code>  query: q</code>"},
      {"tool_name when name is no text", "tool_call", R"({"name":5,"tool_name":"fetch"})", "",
       "🌐 <b>Fetch URL</b>\n"},
      {"arguments that are no object", "tool_call", R"({"name":"x","args":["a","b"]})", "",
       "🔧 <b>x</b>\n<code>[a b]</code>"},
      {"terminal command with its directory", "tool_call",
       R"({"name":"terminal","args":{"command":"make test\n","working_directory":"/src"}})", "",
       "💻 <b>Terminal</b>\n<code>$ make test\n📂 /src</code>"},
      {"label escaped", "tool_call", R"({"name":"a<b"})", "", "🔧 <b>a&lt;b</b>\n"},
      {"no name at all", "tool_call", R"({})", "", "🔧 <b></b>\n"},
  });
}

// Only the two node types "tool_call" and "tool_result" with an object as content give a message.
// Anything else gives an empty string and not an error.
TEST(FormatToolEventTextTest, NothingForOtherInput) {
  Json content = parse(R"({"name":"search"})");
  EXPECT_EQ(formatToolEventText("system", content, nullptr), "");
  EXPECT_EQ(formatToolEventText("", content, nullptr), "");
  EXPECT_EQ(formatToolEventText("tool_call", Json(), nullptr), "");
  EXPECT_EQ(formatToolEventText("tool_result", parse("[1]"), nullptr), "");
  EXPECT_EQ(formatToolEventText("tool_result", parse(R"("x")"), nullptr), "");
}

// Only a boolean false counts as failure; a missing flag or the text "false" shows ✅. The exit
// code and the background mark are read for terminal alone. Saved arguments may be of any type but
// null, while those in the content must be an object. The error and the output each start after a
// blank line and are ignored unless they are text. When the summary is empty, the raw output is
// shown with its line feeds kept, as in the edit_file row.
TEST(FormatToolEventTextTest, Results) {
  runEventCases({
      {"failure without a name", "tool_result", R"({"success":false})", "", "❌ <b>Tool Result</b>\n"},
      {"success that is no boolean counts as success", "tool_result", R"({"name":"x","success":"false"})", "",
       "✅ 🔧 <b>x</b>\n"},
      {"terminal status, arguments and output", "tool_result",
       R"({"name":"terminal","success":true,"data":{"exit_code":2,"background":true},"args":{"command":"make"},"output":"ok"})",
       "", "✅ 💻 <b>Terminal</b> <code>exit 2</code> <code>后台</code>\n<code>$ make</code>\n\nok"},
      {"exit code 0", "tool_result", R"({"name":"terminal","data":{"exit_code":0}})", "",
       "✅ 💻 <b>Terminal</b> <code>exit 0</code>\n"},
      {"exit code as text", "tool_result", R"({"name":"terminal","data":{"exit_code":"3","background":false}})", "",
       "✅ 💻 <b>Terminal</b> <code>exit 3</code>\n"},
      {"exit code null reads as 0", "tool_result", R"({"name":"terminal","data":{"exit_code":null}})", "",
       "✅ 💻 <b>Terminal</b> <code>exit 0</code>\n"},
      {"data of other tools is not read", "tool_result", R"({"name":"fetch","data":{"exit_code":1}})", "",
       "✅ 🌐 <b>Fetch URL</b>\n"},
      {"terminal data that is no object", "tool_result", R"({"name":"terminal","data":[1]})", "",
       "✅ 💻 <b>Terminal</b>\n"},
      {"saved arguments win over the content's", "tool_result",
       R"({"name":"search","args":{"query":"content"}})", R"({"query":"saved"})",
       "✅ 🔍 <b>Search</b>\n<code>🔍 saved</code>\n"},
      {"null saved arguments are none", "tool_result", R"({"name":"search","args":{"query":"content"}})", "null",
       "✅ 🔍 <b>Search</b>\n<code>🔍 content</code>\n"},
      {"content arguments that are no object are not shown", "tool_result",
       R"({"name":"search","args":["q"]})", "", "✅ 🔍 <b>Search</b>\n"},
      {"saved arguments that are no object are shown", "tool_result", R"({"name":"search"})", R"(["q"])",
       "✅ 🔍 <b>Search</b>\n<code>[q]</code>\n"},
      {"empty argument line", "tool_result", R"({"name":"search","args":{"other":1}})", "",
       "✅ 🔍 <b>Search</b>\n"},
      {"error and summary", "tool_result",
       R"({"name":"search","success":false,"error":"bad <x>","output":"=== r\nhit 1\nhit 2"})", "",
       "❌ 🔍 <b>Search</b>\n\n⚠️ bad &lt;x&gt;\n\nhit 1\nhit 2"},
      {"error that is no text", "tool_result", R"({"name":"x","error":{"m":1},"output":5})", "", "✅ 🔧 <b>x</b>\n"},
      {"no summary: raw output, escaped", "tool_result", R"({"name":"my_tool","output":"<b>raw</b>\n"})", "",
       "✅ 🔧 <b>My Tool</b>\n\n&lt;b&gt;raw&lt;/b&gt;\n"},
      {"summary rule finds nothing: raw output", "tool_result", R"({"name":"edit_file","output":"\nsecond"})", "",
       "✅ ✏️ <b>Edit File</b>\n\n\nsecond"},
  });
}

// The tool "x" has no summary rule, so its raw output is shown. The limit for errors counts
// characters, while the one for output counts bytes. Exactly 1000 bytes still appear plain;
// anything longer is cut and put into a quotation.
TEST(FormatToolEventTextTest, LongErrorsAndOutputs) {
  std::string error(400, 'e');
  std::string out1000(1000, 'o');
  std::string out1500(1500, 'o');
  // 2 + 3 * 500 bytes: the 1000th byte falls inside the 333rd character.
  std::string cjk = "ab";
  for (int i = 0; i < 500; ++i) cjk += "你";
  std::string cjkShown = "ab";
  // 2 + 332 * 3 = 998 bytes. One more character would end at byte 1001, so the cut stops here.
  for (int i = 0; i < 332; ++i) cjkShown += "你";
  runEventCases({
      {"error cut to 300 characters", "tool_result", R"({"name":"x","error":")" + error + "\"}", "",
       "✅ 🔧 <b>x</b>\n\n⚠️ " + std::string(300, 'e') + "…\n"},
      {"1000 bytes of output are shown whole", "tool_result", R"({"name":"x","output":")" + out1000 + "\"}", "",
       "✅ 🔧 <b>x</b>\n\n" + out1000},
      {"longer output in an expandable quotation", "tool_result", R"({"name":"x","output":")" + out1500 + "\"}", "",
       "✅ 🔧 <b>x</b>\n\n<blockquote expandable>" + out1000 + "…</blockquote>"},
      {"the cut keeps whole characters", "tool_result", R"({"name":"x","output":")" + cjk + "\"}", "",
       "✅ 🔧 <b>x</b>\n\n<blockquote expandable>" + cjkShown + "…</blockquote>"},
  });
}

// The raw output is over 1000 bytes, but the summary takes its place and is short, so no quotation
// appears. This also fixes how the exit code in the header and the exit line in the body stand
// together.
TEST(FormatToolEventTextTest, LongTerminalOutputEndToEnd) {
  Json content = {{"name", "terminal"}, {"output", numberedLines(40, 3)}, {"data", {{"exit_code", 1}}}};
  auto l = numberedLine;
  EXPECT_EQ(formatToolEventText("tool_result", content, nullptr),
            "✅ 💻 <b>Terminal</b> <code>exit 1</code>\n\n" + l(1, 3) + "\n" + l(2, 3) + "\n…\n" + l(7, 3) + "\n" +
                l(8, 3) + "\n⚠️ " + l(3, 3) + "\n… (40 lines total)");
}

// Messages that the rules would make longer than Telegram takes are cut at
// the end to the limit, stay well-formed and end with "…".
TEST(FormatToolEventTextTest, StaysWithinTelegramsLimit) {
  // Each emoji takes two UTF-16 units, so 3000 of them make 6000 and one field alone exceeds the
  // limit.
  std::string emoji;
  for (int i = 0; i < 3000; ++i) emoji += "😀";
  std::string bigLines;
  // The three special characters count as 3 visible units but take 13 bytes once escaped, so
  // measuring the markup would give a different length from measuring the visible text.
  for (int i = 0; i < 8; ++i) bigLines += "<&> " + emoji + "\n";
  struct Case {
    const char* name;
    std::string nodeType;
    Json content;
  };
  const Case cases[] = {
      {"a very long tool name", "tool_call", {{"name", std::string(5000, 'x')}}},
      {"a long exit line", "tool_result",
       {{"name", "terminal"}, {"output", "a\nb\nerror " + emoji + "\nc\nd\ne\nf\ng"}}},
      {"three long search lines", "tool_result", {{"name", "search"}, {"output", bigLines}}},
      {"everything at its longest", "tool_result",
       {{"name", "terminal"},
        {"success", false},
        {"args", {{"command", emoji}, {"working_directory", emoji}}},
        {"error", emoji},
        {"output", bigLines}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = formatToolEventText(c.nodeType, c.content, nullptr);
    EXPECT_EQ(check::checkTelegramHTML(got), "");
    // Cutting by UTF-16 units in a UTF-8 string could end inside a four-byte emoji.
    EXPECT_TRUE(check::isValidUTF8(got));
    // A pair that does not fit whole leaves one unit unused.
    EXPECT_LE(check::visibleUTF16Length(got), kTelegramTextMaxUnits);
    // The lower bound catches a cut that removes too much, such as a whole section where its end
    // would have been enough.
    EXPECT_GE(check::visibleUTF16Length(got), kTelegramTextMaxUnits - 1);
    EXPECT_NE(got.find("…"), std::string::npos);
  }
}

// Tags cost nothing in this count, and the closing tag still follows the ellipsis, so the bold
// part is never left open. The line feed that ends a shorter header is cut away.
TEST(FormatToolEventTextTest, ExactCutOfALongName) {
  Json content = {{"name", std::string(5000, 'x')}};
  // "🔧 " takes 3 units, the ellipsis 1: 4092 characters of the name remain.
  EXPECT_EQ(formatToolEventText("tool_call", content, nullptr), "🔧 <b>" + std::string(4092, 'x') + "…</b>");
}

// The leading "a" makes the rest uneven. Without it, 2046 pairs would fill the 4092 units exactly
// and the cut would never meet half a pair.
TEST(FormatToolEventTextTest, CutNeverSplitsASurrogatePair) {
  std::string emoji;
  for (int i = 0; i < 3000; ++i) emoji += "😀";
  std::string kept;
  for (int i = 0; i < 2045; ++i) kept += "😀";
  // 4092 units remain after "🔧 " and before "…"; "a" takes one, 2045 pairs
  // take 4090, and the last unit cannot hold half a pair.
  Json content = {{"name", "a" + emoji}};
  std::string got = formatToolEventText("tool_call", content, nullptr);
  EXPECT_EQ(got, "🔧 <b>a" + kept + "…</b>");
  // 3 units for the icon and space, 1 for "a", 4090 for the pairs and 1 for the ellipsis make
  // 4095.
  EXPECT_EQ(check::visibleUTF16Length(got), kTelegramTextMaxUnits - 1);
}

TEST(FormatToolEventTextTest, InvalidUTF8BecomesReplacementCharacters) {
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // escape. The object is built directly, so the bad byte reaches the formatter without passing
  // through the parser.
  Json content = {{"name", "x"}, {"output", std::string("a\xff" "b")}};
  EXPECT_EQ(formatToolEventText("tool_result", content, nullptr), "✅ 🔧 <b>x</b>\n\na\uFFFDb");
}

}  // namespace
}  // namespace telegram
