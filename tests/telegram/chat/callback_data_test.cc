/*
 * Checks how the string carried by a button becomes an action, and how the answers to a press are
 * worded. Tables of cases go through parseCallbackData() together with a CallbackRefs table, which
 * turns a "~..." reference back into the argument it stands for. The round-trip test first fills
 * that table through callbackDataFor(); the other parsing tests leave it empty, so a well-formed
 * reference there is unknown. Each test makes a table of its own, and no reference carries over
 * between them.
 */
#include "telegram/chat/callback_data.h"

#include <gtest/gtest.h>

namespace telegram {
namespace {

using K = CallbackKind;

// The defaults are part of the expectation: a row that gives only data and kind also demands an
// empty text and the number 0.
struct Case {
  std::string data;
  K kind;
  std::string text = {};
  int64_t number = 0;
};

// The table is passed in so that the caller decides which references exist. A mismatch does not
// stop the loop, and the trace names the row it belongs to.
void expectCases(const std::vector<Case>& cases, CallbackRefs& refs) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    CallbackAction a = parseCallbackData(c.data, refs);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(a.number, c.number);
  }
}

TEST(CallbackDataTest, EveryRowOfTheGrammar) {
  // Room for 16 arguments, with references counted from 0. No row here holds a reference, so the
  // table plays no part in the results.
  CallbackRefs refs(16, 0);
  expectCases(
      {
          {"switch_list", K::SwitchList},
          {"skill_page:2", K::SkillPage, "", 2},
          {"skill_toggle:web-search", K::SkillToggle, "web-search"},
          {"models_view:routes", K::ModelsView, "routes"},
          {"models_page:models:2", K::ModelsPage, "models", 2},
          {"llm_channel:7", K::LLMChannel, "", 7},
          {"llm_test:7", K::LLMTest, "", 7},
          {"llm_sync:7", K::LLMSync, "", 7},
          {"llm_toggle_channel:7", K::LLMToggleChannel, "", 7},
          {"llm_reset_health", K::LLMResetHealth},
          {"stream_on", K::StreamOn},
          {"stream_off", K::StreamOff},
          {"toggle_accept_chains", K::ToggleAcceptChains},
          {"chain_info:c-1", K::ChainInfo, "c-1"},
          {"switch:c-1", K::Switch, "c-1"},
          {"chain_page:3", K::ChainPage, "", 3},
          {"accept_chain_msg:c-1", K::AcceptChainMsg, "c-1"},
          {"noop", K::Noop},
          {"foo", K::Unknown},
      },
      refs);
}

// Exact rows and prefix rows differ: "noop:1" is unknown because "noop" must match whole, while
// "llm_reset_health:now" is accepted on its prefix. The two number readers differ as well: "12abc"
// gives 12 for a skill page but 0 for a chain page. A value too large for int64_t gives 0 in both
// and is not clamped.
TEST(CallbackDataTest, MalformedAndBorderlineData) {
  CallbackRefs refs(16, 0);
  expectCases(
      {
          {"", K::Unknown},
          {"SWITCH_LIST", K::Unknown},  // exact rows compare case and all
          {"switch_list ", K::Unknown},
          {"stream_on2", K::Unknown},
          {"noop:1", K::Unknown},
          {"toggle_accept_chains:x", K::Unknown},
          {"llm_reset_health:now", K::LLMResetHealth},  // a prefix row
          {"switch:", K::Switch, ""},
          {"switch:a:b c", K::Switch, "a:b c"},  // the whole rest is the id
          {"models_view:", K::ModelsView, ""},
          // models_page: split at the first ":" only; no ":" is page 0 of
          // the model list.
          {"models_page:2", K::ModelsPage, "models", 0},
          {"models_page:routes:x", K::ModelsPage, "routes", 0},
          {"models_page:models:1:2", K::ModelsPage, "models", 1},
          {"models_page::5", K::ModelsPage, "", 5},
          // Numbers read leniently: garbage gives 0, digits before it count.
          {"skill_page:abc", K::SkillPage, "", 0},
          {"skill_page:12abc", K::SkillPage, "", 12},
          {"skill_page:-1", K::SkillPage, "", -1},
          {"llm_channel:", K::LLMChannel, "", 0},
          {"llm_test: 42", K::LLMTest, "", 42},
          {"llm_sync:99999999999999999999", K::LLMSync, "", 0},
          // The chain page is strict: anything but a whole integer is 0.
          {"chain_page:12abc", K::ChainPage, "", 0},
          {"chain_page: 1", K::ChainPage, "", 0},
          {"chain_page:", K::ChainPage, "", 0},
          {"chain_page:-", K::ChainPage, "", 0},
          {"chain_page:-1", K::ChainPage, "", -1},
          {"chain_page:+2", K::ChainPage, "", 2},
          {"chain_page:9223372036854775807", K::ChainPage, "", INT64_MAX},
          {"chain_page:9223372036854775808", K::ChainPage, "", 0},
      },
      refs);
}

// Builds data from an argument and parses it with the same table. This must give the argument back
// whether it was too long for a button or only looked like a reference.
TEST(CallbackDataTest, LongArgumentsTravelThroughReferences) {
  CallbackRefs refs(16, 0);
  // At 100 bytes the id is over the 64-byte limit even before a prefix is added.
  const std::string longChain(100, 'c');
  // The limit counts bytes, not characters: the two Chinese characters take three bytes each, so
  // this argument has 6 + 1 + 80 = 87 bytes.
  const std::string longSkill = "技能-" + std::string(80, 's');
  struct RoundTrip {
    std::string prefix, arg;
    K kind;
  } trips[] = {
      {"switch:", longChain, K::Switch},
      {"chain_info:", longChain, K::ChainInfo},
      {"accept_chain_msg:", longChain, K::AcceptChainMsg},
      {"skill_toggle:", longSkill, K::SkillToggle},
      {"skill_toggle:", "~tilde", K::SkillToggle},
  };
  for (const auto& t : trips) {
    SCOPED_TRACE(t.prefix + t.arg);
    std::string data = callbackDataFor(t.prefix, t.arg, refs);
    // Telegram refuses buttons with longer data, so a round trip beyond the limit would prove
    // nothing.
    ASSERT_LE(data.size(), kMaxCallbackDataBytes);
    CallbackAction a = parseCallbackData(data, refs);
    EXPECT_EQ(a.kind, t.kind);
    // The caller gets the original argument back and never sees the "~..." form.
    EXPECT_EQ(a.text, t.arg);
  }
}

// With an empty table each well-formed reference is unknown. The action then carries the whole
// data, prefix included, so that "~zz" is never used as a chain id. Only lower-case letters and
// digits after the tilde make a reference, which is why "~Ab" passes as a plain id.
TEST(CallbackDataTest, UnknownReferencesAreStaleNotTakenLiterally) {
  CallbackRefs refs(16, 0);
  expectCases(
      {
          {"switch:~zz", K::StaleRef, "switch:~zz"},
          {"skill_toggle:~0", K::StaleRef, "skill_toggle:~0"},
          {"chain_info:~1", K::StaleRef, "chain_info:~1"},
          {"accept_chain_msg:~2", K::StaleRef, "accept_chain_msg:~2"},
          // Not of the reference form: taken as it stands.
          {"switch:~", K::Switch, "~"},
          {"switch:~Ab", K::Switch, "~Ab"},
          // Rows without text arguments never look references up.
          {"models_view:~1", K::ModelsView, "~1"},
      },
      refs);
}

TEST(CallbackDataTest, AnswerTexts) {
  pluginsdk::ChainState main{.id = "main-1", .isMain = true};
  pluginsdk::ChainState named{.id = "c-2", .alias = "研究"};
  // The main chain is shown by its fixed title and others by their alias. The id passed as the
  // second argument is printed below the name.
  EXPECT_EQ(chainInfoAnswer(&main, "main-1"), "🏷 主链\nID: main-1");
  EXPECT_EQ(chainInfoAnswer(&named, "c-2"), "🏷 研究\nID: c-2");
  // A null chain means the lookup found nothing; the id is then left out of the answer.
  EXPECT_EQ(chainInfoAnswer(nullptr, "gone"), "链信息不可用");
  EXPECT_EQ(switchedAnswer(named), "✅ 已切换到: 研究");
  // The argument is the setting before the press: true yields the text for "now closed", and false
  // the text for "now open".
  EXPECT_EQ(acceptToggleAnswer(true), "❌ 已关闭");
  EXPECT_EQ(acceptToggleAnswer(false), "✅ 已开启");

  struct Reset {
    // JSON text, parsed in the loop below. Any object gets the detailed notice, even an empty one,
    // with "<nil>" for each missing count; null, a boolean or an array gets the short one. Numbers
    // print in short floating-point form, so 1000000 reads 1e+06.
    std::string result;
    std::string notice;
  } resets[] = {
      {R"({"models_reset": 3, "channels_reset": 1})", "✅ 重置完成: 模型 3, 渠道 1"},
      {R"({"models_reset": 2.5, "channels_reset": 1000000})", "✅ 重置完成: 模型 2.5, 渠道 1e+06"},
      {R"({"models_reset": "all"})", "✅ 重置完成: 模型 all, 渠道 <nil>"},
      {R"({})", "✅ 重置完成: 模型 <nil>, 渠道 <nil>"},
      {"null", "✅ 健康已重置"},
      {"true", "✅ 健康已重置"},
      {"[1]", "✅ 健康已重置"},
  };
  for (const auto& r : resets) {
    SCOPED_TRACE(r.result);
    EXPECT_EQ(resetHealthNotice(base::Json::parse(r.result)), r.notice);
  }
}

}  // namespace
}  // namespace telegram
