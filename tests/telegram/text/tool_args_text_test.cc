/*
 * Rows pair a tool name and its arguments as JSON text with the one-line or multi-line text they
 * must give. A shared loop parses the JSON, hands the value to formatArgsInline and compares the
 * whole result, so icons, leading spaces and line feeds all count. The tables move from fixed
 * rules per tool, through length limits and the terminal's actions, to the general rule for other
 * names and to arguments that are no object. Rows share no state, so they can be reordered or
 * extended freely.
 */
#include "telegram/text/tool_args_text.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/test_helpers.h"

namespace telegram {
namespace {

// `n` copies of `c`, then `tail`. Built with append: GCC 12 warns falsely
// (-Warray-bounds) on `std::string(n, c) + tail` at -O2.
using testsupport::repeated;

using base::Json;

struct ArgsCase {
  std::string tool;
  std::string args;  // JSON
  // Compared byte for byte. An empty string means that nothing is to be shown for these arguments.
  std::string want;
};

void runCases(std::initializer_list<ArgsCase> cases) {
  for (const ArgsCase& c : cases) {
    // Rows carry no name of their own, so the tool and its arguments identify the row in a failure
    // message.
    SCOPED_TRACE(c.tool + " " + c.args);
    auto args = base::parseJSON(c.args);
    // A fatal check, because the next line dereferences the result. It leaves only this function:
    // later rows of the same table are skipped, but the calling test goes on.
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(formatArgsInline(c.tool, *args), c.want);
  }
}

// A field that is missing, empty or of the wrong type adds nothing, while the later parts keep
// their separators: fetch with only a method gives " [POST]", and bark_send with only a body
// starts with a line feed. GET is left out as the usual method. Multi-line values show their first
// line, trimmed, so "  old\nmore" becomes "old". Flags must be real booleans: "enabled":"true"
// reads as not enabled.
TEST(FormatArgsInlineTest, ToolRules) {
  runCases({
      {"fetch", R"({"url":"https://a.example/x","method":"POST"})", "🌐 https://a.example/x [POST]"},
      {"fetch", R"({"url":"u","method":"GET"})", "🌐 u"},
      {"fetch", R"({"method":"POST"})", " [POST]"},
      {"fetch", R"({"url":5})", ""},
      {"search", R"({"query":"weather"})", "🔍 weather"},
      {"search", R"({"query":""})", ""},
      {"edit_file", R"({"path":"/a.go","old_text":"  old\nmore","new_text":"new"})", "📁 /a.go\n  − old\n  + new"},
      {"edit_file", R"({"old_text":"x"})", "\n  − x"},
      {"read_file", R"({"path":"/a","old_text":"x","content":"y"})", "📁 /a"},
      {"file_reader", R"({"path":"/a"})", "📁 /a"},
      {"write_file", R"({"path":"/p","content":"line1\nline2"})", "📁 /p\n✏️ line1"},
      {"file_writer", R"({"path":"/p","content":"c","old_text":"x"})", "📁 /p\n✏️ c"},
      {"bark_send", R"({"title":"T","body":"b1\nb2"})", "🔔 T\nb1"},
      {"bark_send", R"({"body":"b"})", "\nb"},
      {"spawn_chain", R"({"purpose":"research"})", "🌱 research"},
      {"close_chain", R"({"chain_id":"0123456789abcdef"})", "🔗 01234567"},
      {"resume_chain", R"({"chain_id":"abc"})", "🔗 abc"},
      {"finish_chain", R"({"result_summary":"  done \nrest"})", "✓ done"},
      {"manage_skill", R"({"action":"enable","names":"a,b"})", "⚙️ enable: a,b"},
      {"manage_skill", R"({"action":"list","names":["a"]})", "⚙️ list"},  // a list is no text
      {"recall_memory", R"({"query":"q"})", "💭 q"},
      {"send_to_chain", R"({"target_chain_id":"abcdefghij","message":"hi\nthere"})", "→ chain: abcdefgh\n💬 hi"},
      {"send_to_chain", R"({"message":"m"})", "\n💬 m"},
      {"set_idle_mode", R"({"enabled":true,"reason":"night\nx"})", "😴 idle — night"},
      {"idle_mode", R"({"enabled":"true"})", "⚡ wakeup"},
      {"idle_mode", R"({})", "⚡ wakeup"},
      {"inspect_chains", R"({"chain_id":"123456789","mode":"tree"})", "🔗 12345678 [tree]"},
      {"inspect_chains", R"({"mode":"m"})", " [m]"},
      {"multimodal_analyze", R"({"prompt":"describe\nthe rest"})", "👁️ describe"},
      {"CallApplicationTool", R"({"name":"n"})", "🔧 n"},
      {"update_self_persona", R"({"name":"Ann","traits":"kind\ncalm"})", "👤 Ann\n🎭 kind"},
  });
}

// Limits differ by field: 100 characters for old_text, 150 for body, 200 for result_summary and
// 600 for command. The ellipsis comes on top of the limit. Characters are counted, not bytes: in
// the fetch row the icon and the space count as 2, which leaves 798 of the 800 for the address.
TEST(FormatArgsInlineTest, RulesShortenTheirLines) {
  std::string long150(150, 'x');
  std::string long250(250, 'y');
  std::string long700(700, 'z');
  runCases({
      {"edit_file", "{\"old_text\":\"" + long150 + "\"}", "\n  − " + std::string(100, 'x') + "…"},
      {"bark_send", "{\"body\":\"" + long250 + "\"}", "\n" + std::string(150, 'y') + "…"},
      {"finish_chain", "{\"result_summary\":\"" + long250 + "\"}", "✓ " + std::string(200, 'y') + "…"},
      {"terminal", "{\"command\":\"" + long700 + "\"}", "$ " + std::string(600, 'z') + "…"},
      // The whole line is cut to 800 characters.
      {"fetch", "{\"url\":\"" + std::string(900, 'u') + "\"}", "🌐 " + std::string(798, 'u') + "…"},
  });
}

// IDs are cut at 8 bytes without an ellipsis. "abc你好" has 3 + 3 + 3 = 9 bytes, so the cut moves
// back to byte 6 and drops 好. "ab你好x" reaches exactly 8 bytes before the x, so both wide
// characters stay.
TEST(FormatArgsInlineTest, ChainIDsKeepWholeCharacters) {
  // Eight bytes would split the third character.
  runCases({{"close_chain", R"({"chain_id":"abc你好"})", "🔗 abc你"}, {"close_chain", R"({"chain_id":"ab你好x"})", "🔗 ab你好"}});
}

// A missing action, or one that is no text, is treated like "run": the command keeps its inner
// line feeds and loses the trailing ones. Without a command the session is shown instead, and the
// directory is dropped. The sending actions show the first line of the input and fall back to the
// session when it is missing or empty. An action without a rule, such as "exec", shows the first
// line of the command, then the session without an icon, then nothing.
TEST(FormatArgsInlineTest, TerminalByAction) {
  runCases({
      {"terminal", R"({"command":"ls -la\n\n","working_directory":"/tmp"})", "$ ls -la\n📂 /tmp"},
      {"terminal", R"({"action":"run","command":"a\nb"})", "$ a\nb"},
      {"terminal", R"({"action":"start","command":"srv","background":true})", "$ srv\n▶ 后台运行\n▶ 后台运行"},
      {"terminal", R"({"action":"start","command":"srv"})", "$ srv\n▶ 后台运行"},
      {"terminal", R"({"command":"srv","background":"true"})", "$ srv"},
      {"terminal", R"({"session_id":"s1","working_directory":"/tmp"})", "▶ session: s1"},
      {"terminal", R"({})", ""},
      {"terminal", R"({"action":5,"command":"x"})", "$ x"},
      {"terminal", R"({"action":"read","session_id":"s","from_start":true})", "📖 session: s (from start)"},
      {"terminal", R"({"action":"read"})", "📖 session: "},
      {"terminal", R"({"action":"send","input":"ls\nmore","session_id":"s"})", "✏️ ls"},
      {"terminal", R"({"action":"input","session_id":"s"})", "✏️ session: s"},
      {"terminal", R"({"action":"write","input":""})", "✏️ session: "},
      {"terminal", R"({"action":"stop","session_id":"s"})", "⏹ session: s"},
      {"terminal", R"({"action":"kill","session_id":"s"})", "⏹ session: s"},
      {"terminal", R"({"action":"list","session_id":"s"})", "📋 session: s"},
      {"terminal", R"({"action":"status"})", "📋 session: "},
      {"terminal", R"({"action":"resize","session_id":"s"})", "📐 session: s"},
      {"terminal", R"({"action":"signal","signal":"SIGINT","session_id":"s"})", "⚡ SIGINT → s"},
      {"terminal", R"({"action":"signal"})", "⚡  → "},
      {"terminal", R"({"action":"exec","command":"a\nb","session_id":"s"})", "$ a"},
      {"terminal", R"({"action":"exec","session_id":"s"})", "session: s"},
      {"terminal", R"({"action":"exec"})", ""},
  });
}

// At most three fields are shown, and empty strings, null and empty lists do not use up a place:
// in the third row only url is left. Values that are no text are written as JSON with sorted keys
// and with angle brackets escaped.
TEST(FormatArgsInlineTest, GeneralRuleForOtherTools) {
  runCases({
      // The key order of the rule, not that of the object.
      {"my_tool", R"({"url":"u","query":"q","title":"t"})", "  query: q\n  url: u\n  title: t"},
      {"my_tool", R"({"command":"c","query":"q","path":"p","url":"u"})", "  command: c\n  query: q\n  path: p"},
      {"my_tool", R"({"command":"","query":null,"path":[],"url":"u","other":"o"})", "  url: u"},
      {"my_tool", R"({"name":{"b":1,"a":"<x>"},"chat_id":12345})",
       "  chat_id: 12345\n  name: {\"a\":\"\\u003cx\\u003e\",\"b\":1}"},
      {"my_tool", R"({"command":"ls\n"})", "  command: ls"},
      {"my_tool", R"({"other":1})", ""},
      {"Terminal", R"({"command":"ls"})", "  command: ls"},  // names are case-sensitive
  });
  // Two limits meet here: each value is first cut to 300 characters, then the whole text to 800.
  // The labels and line feeds take 11, 10 and 9 characters, so 11 + 301 + 10 + 301 + 9 = 632 come
  // before the third value. Its own ellipsis falls away with the second cut.
  std::string v(400, 'v');
  std::string args = "{\"command\":\"" + v + "\",\"query\":\"" + v + "\",\"path\":\"" + v + "\"}";
  // 632 characters before the path's value, then 168 of it make 800.
  std::string line = "  command: " + std::string(300, 'v') + "…\n  query: " + std::string(300, 'v') + "…\n  path: " +
                     std::string(168, 'v') + "…";
  runCases({{"my_tool", args, line}});
}

// The tool's rule is not applied to such values, so a plain string for terminal gets no "$ ".
// Lists and nested objects appear in the style of Go's default formatting, with sorted keys, and a
// whole number loses its ".0".
TEST(FormatArgsInlineTest, ValuesOtherThanObjects) {
  runCases({
      {"search", "null", ""},
      {"search", R"(["a","b"])", "[a b]"},
      {"my_tool", R"([1,{"b":2,"a":null}])", "[1 map[a:<nil> b:2]]"},
      {"terminal", R"("ls -la")", "ls -la"},
      {"terminal", "3.0", "3"},
      {"terminal", "true", "true"},
  });
  // The quotes belong to the JSON text, so the parsed value is 600 characters long and is cut to
  // 500.
  std::string longText = "\"" + std::string(600, 'x') + "\"";
  runCases({{"terminal", longText, repeated(500, 'x', "…")}});
}

}  // namespace
}  // namespace telegram
