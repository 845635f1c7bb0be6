/*
 * Checks the skills panel as plain data, without a bot or host: skill lists go into skillPanelView
 * and come out as Markdown text plus button rows, with the label and answer helpers tested beside
 * it. Callback data is made with a CallbackRefs store and must be read back with that same store.
 * Expected texts are exact, so a change of wording or layout shows up here.
 */
#include "telegram/chat/skill_views.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "telegram/chat/callback_data.h"
#include "telegram/chat/keyboard_rows.h"
#include "support/test_helpers.h"

namespace telegram {
namespace {

SkillInfo skill(std::string name, std::string description = "", bool noModel = false) {
  SkillInfo s;
  s.name = std::move(name);
  s.description = std::move(description);
  s.disableModelInvocation = noModel;
  return s;
}

// Zero padding makes byte order equal number order (s09 before s10), so s01 on top of the panel
// can only come from sorting in the view.
std::vector<SkillInfo> numbered(int n) {
  std::vector<SkillInfo> out;
  for (int i = n; i >= 1; --i) out.push_back(skill(fmt::format("s{:02}", i)));  // given in reverse
  return out;
}

using testsupport::repeat;

// A page holds 8 skills: 17 give 3 pages, and page 2 starts at index 16 with the one skill left. 8
// skills fill exactly one page, so page 1 is already out of range and falls back to page 0.
TEST(SkillViewsTest, PagingAndNavigation) {
  struct Case {
    int skills;
    int64_t page;
    std::string firstRow;
    size_t skillRows;
    std::vector<std::pair<std::string, std::string>> nav;
  } cases[] = {
      {17, 0, "s01", 8, {{"1/3", "noop"}, {"➡️ 下一页", "skill_page:1"}}},
      {17, 1, "s09", 8, {{"⬅️ 上一页", "skill_page:0"}, {"2/3", "noop"}, {"➡️ 下一页", "skill_page:2"}}},
      {17, 2, "s17", 1, {{"⬅️ 上一页", "skill_page:1"}, {"3/3", "noop"}}},
      {17, 3, "s01", 8, {{"1/3", "noop"}, {"➡️ 下一页", "skill_page:1"}}},  // past the end: page 0
      {17, -1, "s01", 8, {{"1/3", "noop"}, {"➡️ 下一页", "skill_page:1"}}},
      {8, 0, "s01", 8, {{"1/1", "noop"}}},
      {8, 1, "s01", 8, {{"1/1", "noop"}}},
      {9, 1, "s09", 1, {{"⬅️ 上一页", "skill_page:0"}, {"2/2", "noop"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} skills, page {}", c.skills, c.page));
    CallbackRefs refs(16, 0);
    panelView v = skillPanelView("主链（默认）", {}, numbered(c.skills), c.page, refs);
    ASSERT_EQ(v.rows.size(), c.skillRows + 1);
    EXPECT_EQ(v.rows[0][0].Text, "⬜ " + c.firstRow);
    EXPECT_EQ(v.rows[0][0].CallbackData, "skill_toggle:" + c.firstRow);
    EXPECT_EQ(pairs(v.rows).back(), c.nav);
  }
}

// Both the active names and the skills are given unsorted and expected in sorted order.
TEST(SkillViewsTest, PanelText) {
  CallbackRefs refs(16, 0);
  std::vector<SkillInfo> skills = {skill("web", "Search the web"), skill("admin", "", true), skill("code")};
  panelView v = skillPanelView("研究链", {"web", "code"}, skills, 0, refs);
  EXPECT_EQ(v.text,
            "🧩 **Skill 管理**\n"
            "绑定链: 研究链\n\n"
            "**✅ 已激活 (2):**\n"
            "• `code`\n"
            "• `web`\n"
            "\n"
            "**全部可用 (3，点击切换)：**");
  buttonPairs want = {
      {{"🔒 admin", "skill_toggle:admin"}},
      {{"✅ code", "skill_toggle:code"}},
      {{"✅ web — Search the web", "skill_toggle:web"}},
      {{"1/1", "noop"}},
  };
  EXPECT_EQ(pairs(v.rows), want);

  // With no skills there is no navigation row either, not even 1/1.
  panelView none = skillPanelView("主链（默认）", {}, {}, 0, refs);
  EXPECT_EQ(none.text, "🧩 **Skill 管理**\n绑定链: 主链（默认）\n\n当前链暂无已激活的 Skill\n\n📭 没有可用的 Skill");
  EXPECT_TRUE(none.rows.empty());
}

// The description limit of 40 counts characters, not bytes: 描 takes 3 bytes, so 40 of them (120
// bytes) stay whole, and from 41 on the rest becomes an ellipsis.
TEST(SkillViewsTest, MarkersAndDescriptions) {
  struct Case {
    SkillInfo s;
    bool active;
    std::string text;
  } cases[] = {
      {skill("a", "", true), true, "✅ a"},  // active wins over the flag
      {skill("a", "", true), false, "🔒 a"},
      {skill("a"), false, "⬜ a"},
      {skill("a", repeat("描", 40)), false, "⬜ a — " + repeat("描", 40)},
      {skill("a", repeat("描", 41)), false, "⬜ a — " + repeat("描", 40) + "…"},
      {skill("a", repeat("d", 39)), true, "✅ a — " + repeat("d", 39)},
  };
  CallbackRefs refs(16, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(skillButton(c.s, c.active, refs).Text, c.text);
  }
}

// The first name has 96 bytes, 109 with the skill_toggle: prefix, which is above Telegram's
// 64-byte limit; parsing must still return it in full. Without descriptions a button's text is
// just marker and name, so it serves as the expected value.
TEST(SkillViewsTest, LongSkillNamesStillToggle) {
  CallbackRefs refs(16, 0);
  std::vector<SkillInfo> skills = {skill(repeat("long-skill-name-", 6)), skill("~odd")};
  panelView v = skillPanelView("x", {}, skills, 0, refs);
  for (size_t i = 0; i < 2; ++i) {
    const auto& b = v.rows[i][0];
    SCOPED_TRACE(b.Text);
    EXPECT_LE(b.CallbackData.size(), kMaxCallbackDataBytes);
    CallbackAction a = parseCallbackData(b.CallbackData, refs);
    EXPECT_EQ(a.kind, CallbackKind::SkillToggle);
    EXPECT_EQ("⬜ " + a.text, b.Text);
  }
}

// Without a chain record the id is cut to at most 8 bytes at a character boundary: 链链链 has 9
// bytes, so two characters (6 bytes) remain.
TEST(SkillViewsTest, ChainLabel) {
  ChainState found{.id = "abcdef0123456789", .alias = "研究"};
  struct Case {
    std::string id;
    const ChainState* chain;
    std::string label;
  } cases[] = {
      {"", nullptr, "主链（默认）"},
      {"abcdef0123456789", &found, "研究"},
      {"abcdef0123456789", nullptr, "abcdef01"},
      {"abc", nullptr, "abc"},
      {"链链链", nullptr, "链链"},  // 9 bytes: the third character would be split
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(skillChainLabel(c.id, c.chain), c.label);
  }
}

// Each active line takes 33 bytes, so 300 give 9900. None of these names is among the 3 available
// skills, yet they are listed.
TEST(SkillViewsTest, LongPanelTextIsKeptWhole) {
  std::vector<std::string> active;
  for (int i = 0; i < 300; ++i) active.push_back(fmt::format("skill-with-a-long-name-{:03}", i));
  panelView v = skillPanelView("x", active, numbered(3), 0, callbackRefs());
  EXPECT_GT(v.text.size(), 8000u);
  EXPECT_EQ(v.text.find("过长截断"), std::string::npos);
  EXPECT_NE(v.text.find("• `skill-with-a-long-name-299`\n"), std::string::npos);
  EXPECT_EQ(v.rows.size(), 4u);
}

// The flag is the state before the toggle: true means the press switched the skill off.
TEST(SkillViewsTest, ToggleAnswers) {
  EXPECT_EQ(skillToggledAnswer(true, "web"), "已停用: web");
  EXPECT_EQ(skillToggledAnswer(false, "web"), "已激活: web");
  EXPECT_EQ(skillMutationErrorAnswer({.success = false, .error = "locked"}), "❌ locked");
  EXPECT_EQ(skillMutationErrorAnswer({.success = false}), "❌ 未知错误");
}

}  // namespace
}  // namespace telegram
