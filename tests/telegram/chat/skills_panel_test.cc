// The skills panel through the real binary: "/skills" opens it for the
// chat's chain, its buttons page and toggle, and host failures show their
// texts.
#include "telegram/chat/skills_panel.h"

#include <gtest/gtest.h>

#include "telegram/chat/press_rig.h"
#include "telegram/chat/skill_views.h"

namespace telegram {
namespace {

using testsupport::ChainSpec;
using testsupport::HostAnswer;

// Negative, as Telegram's group ids are.
constexpr int64_t kSkillsChat = -9;

// A bound chain "work-chain" (alias "Work") with 17 skills "s-00".."s-16";
// "s-03" is active.
void seventeen(HostModel& m) {
  m.addChain({.id = "main-chain", .isMain = true});
  m.addChain({.id = "work-chain", .parent = "main-chain", .alias = "Work"});
  m.bind(std::to_string(kSkillsChat), "work-chain");
  // Added from 16 down to 0, so the panel's ascending order is not the order of insertion.
  for (int i = 16; i >= 0; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "s-%02d", i);
    m.addSkill({.name = name, .description = i == 1 ? "does one thing" : ""});
  }
  m.activate("work-chain", "s-03");
}

// The skills of seventeen() written out again in panel order instead of being read from the model;
// names and the one description must match in both places.
std::vector<SkillInfo> skillsOf(const HostModel& m) {
  std::vector<SkillInfo> out;
  for (int i = 0; i < 17; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "s-%02d", i);
    out.push_back({.name = name, .description = i == 1 ? "does one thing" : ""});
  }
  (void)m;
  return out;
}

// Expected panels come from skillPanelView itself, so these tests check which chain, skills and
// page reach Telegram; the wording is pinned in the view's own tests.
panelView panelOf(const HostModel& m, std::vector<std::string> active, int64_t page) {
  return skillPanelView("Work", std::move(active), skillsOf(m), page);
}

// 250 names of 34 to 36 characters make over 8500 characters, more than the 4096 Telegram takes in
// one message.
TEST(SkillsPanelEndToEnd, LongActiveListGoesOutWholeInSeveralMessages) {
  PressRig rig;
  seventeen(*rig.model);
  for (int i = 0; i < 250; ++i) {
    std::string name = "an-active-skill-with-a-long-name-" + std::to_string(i);
    rig.model->addSkill({.name = name});
    rig.model->activate("work-chain", name);
  }
  rig.begin();
  rig.command(kSkillsChat, "/skills");
  auto sent = rig.api.requests("sendMessage");
  ASSERT_GE(sent.size(), 2u) << "split like every long text";
  std::string all;
  for (size_t i = 0; i < sent.size(); ++i) {
    Json p = sent[i].params();
    EXPECT_EQ(p.contains("reply_markup"), i + 1 == sent.size()) << "the keyboard rides on the last piece";
    all += base::toString(p["text"]);
  }
  EXPECT_EQ(all.find("过长截断"), std::string::npos);
  // The closing tag shows that an entry arrived to its end with its code formatting; the samples
  // are the first, a middle and the last of the added names.
  for (int i : {0, 123, 249}) {
    EXPECT_NE(all.find("an-active-skill-with-a-long-name-" + std::to_string(i) + "</code>"), std::string::npos) << i;
  }
}

// Follows one panel message: each press edits the message that /skills sent. The model's state is
// checked next to the notice, since the right text alone would not prove that the host changed
// anything.
TEST(SkillsPanelEndToEnd, OpenPageAndToggle) {
  PressRig rig;
  seventeen(*rig.model);
  rig.begin();
  int64_t panel = rig.command(kSkillsChat, "/skills");
  auto want = panelOf(*rig.model, {"s-03"}, 0);
  EXPECT_EQ(rig.lastSent().text, rendered(want.text));
  EXPECT_EQ(keyboardPairs(rig.lastSent().keyboard), pairs(want.rows));
  // The panel shows the alias, but the host is asked by chain id.
  EXPECT_EQ(rig.paramsOf("skill.active.list")[0], (Json{{"chain_id", "work-chain"}}));
  EXPECT_EQ(rig.paramsOf("skill.list")[0], (Json{{"cursor", ""}, {"limit", 100}}));

  auto page = rig.press(kSkillsChat, panel, "skill_page:2");
  EXPECT_FALSE(page.text);
  auto edit = rig.lastEdit(panel);
  ASSERT_TRUE(edit);
  // With 8 skills per page, page 2 holds index 16 alone: s-16.
  EXPECT_EQ(keyboardPairs(edit->keyboard), pairs(panelOf(*rig.model, {"s-03"}, 2).rows));

  // Toggling from page 2 activates and redraws page 0.
  EXPECT_EQ(rig.press(kSkillsChat, panel, "skill_toggle:s-16").text, "已激活: s-16");
  EXPECT_EQ(rig.model->activeSkills("work-chain"), (std::set<std::string>{"s-03", "s-16"}));
  want = panelOf(*rig.model, {"s-03", "s-16"}, 0);
  EXPECT_EQ(rig.lastEdit(panel)->text, rendered(want.text));
  EXPECT_EQ(keyboardPairs(rig.lastEdit(panel)->keyboard), pairs(want.rows));
  EXPECT_EQ(rig.paramsOf("skill.activate")[0], (Json{{"chain_id", "work-chain"}, {"names", {"s-16"}}}));

  // The button names just the skill, not a direction: the plugin asks the host for the current
  // state, finds s-03 active and so deactivates it.
  EXPECT_EQ(rig.press(kSkillsChat, panel, "skill_toggle:s-03").text, "已停用: s-03");
  EXPECT_EQ(rig.model->activeSkills("work-chain"), (std::set<std::string>{"s-16"}));
}

// No chain is bound to the chat, so the host gets an empty chain_id and the label is the main
// chain's.
TEST(SkillsPanelEndToEnd, UnboundChatUsesTheMainLabelAndEmptyChain) {
  PressRig rig;
  rig.model->addSkill({.name = "solo"});
  rig.begin();
  rig.command(kSkillsChat, "/skills");
  EXPECT_EQ(rig.paramsOf("skill.active.list")[0], (Json{{"chain_id", ""}}));
  EXPECT_EQ(rig.lastSent().text, rendered(skillPanelView("主链（默认）", {}, {{.name = "solo"}}, 0).text));
}

TEST(SkillsPanelEndToEnd, NoSkillsGiveAnEmptyKeyboard) {
  PressRig rig;
  rig.begin();
  rig.command(kSkillsChat, "/skills");
  EXPECT_EQ(rig.lastSent().text,
            rendered("🧩 **Skill 管理**\n绑定链: 主链（默认）\n\n当前链暂无已激活的 Skill\n\n📭 没有可用的 Skill"));
  // An empty keyboard is still sent as an object, unlike the error texts in the failure test,
  // which carry no reply_markup at all.
  EXPECT_EQ(rig.lastSent().keyboard, (Json{{"inline_keyboard", Json::array()}}));
}

TEST(SkillsPanelEndToEnd, LongSkillNamesToggleThroughReferences) {
  PressRig rig;
  std::string name = "skill-" + std::string(80, 'n');
  rig.model->addChain({.id = "main-chain", .isMain = true});
  rig.model->bind(std::to_string(kSkillsChat), "main-chain");
  rig.model->addSkill({.name = name});
  rig.begin();
  int64_t panel = rig.command(kSkillsChat, "/skills");
  // The name alone has 86 bytes, so the data holds a reference that the running plugin resolves.
  // The test therefore reads it from the sent keyboard and presses it in the same process.
  std::string data = keyboardPairs(rig.lastSent().keyboard)[0][0].second;
  EXPECT_LE(data.size(), kMaxCallbackDataBytes);
  EXPECT_EQ(rig.press(kSkillsChat, panel, data).text, "已激活: " + name);
  EXPECT_EQ(rig.model->activeSkills("main-chain"), (std::set<std::string>{name}));
}

// Paging and toggling fail differently: a failed page load replaces the panel's text and is
// answered without a notice, while a failed toggle puts its error in the notice and leaves the
// panel alone.
TEST(SkillsPanelEndToEnd, FailuresShowTheirTexts) {
  struct Case {
    const char* name;
    std::string fail;
    std::map<std::string, testsupport::HostHandler> handlers;
    std::string data;
    std::optional<std::string> answer;
    std::string panelText;  // "": the panel is not touched
  };
  auto boom = [](const std::string& m) { return "INTERNAL: boom " + m; };
  auto noResult = [](const pluginbus::Envelope&) { return HostAnswer::empty(); };
  auto refused = [](const pluginbus::Envelope&) { return HostAnswer::ok({{"success", false}, {"error", ""}}); };
  const Case cases[] = {
      {"page, active list fails", "skill.active.list", {}, "skill_page:1", std::nullopt,
       "❌ 获取已激活 Skill 失败: " + boom("skill.active.list")},
      {"page, skill list fails", "skill.list", {}, "skill_page:1", std::nullopt,
       "❌ 获取 Skill 列表失败: " + boom("skill.list")},
      {"toggle, state fails", "skill.active.list", {}, "skill_toggle:s-01", "❌ 查询状态失败: " + boom("skill.active.list"),
       ""},
      {"toggle, call fails", "skill.activate", {}, "skill_toggle:s-01", "❌ 操作失败: " + boom("skill.activate"), ""},
      {"toggle, no result", "", {{"skill.activate", noResult}}, "skill_toggle:s-01", "❌ 操作无响应", ""},
      {"toggle, refused without reason", "", {{"skill.activate", refused}}, "skill_toggle:s-01", "❌ 未知错误", ""},
      {"toggle, refused with reason", "", {}, "skill_toggle:nope", "❌ unknown skill: nope", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own host and binary, so a failure set for one case cannot reach the next.
    PressRig rig;
    seventeen(*rig.model);
    if (!c.fail.empty()) rig.model->fail(c.fail);
    rig.begin(Json::object(), c.handlers);
    // No panel is opened first: /skills would already run into a failing list call, and the press
    // itself brings the message id that the plugin edits.
    auto a = rig.press(kSkillsChat, 61, c.data);
    EXPECT_EQ(a.text, c.answer);
    if (c.panelText.empty()) {
      EXPECT_TRUE(rig.edits(61).empty());
      continue;
    }
    auto edit = rig.lastEdit(61);
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->text, rendered(c.panelText));
    // Without reply_markup, Telegram removes the old buttons along with the old text.
    EXPECT_TRUE(edit->keyboard.is_null());
  }
}

}  // namespace
}  // namespace telegram
