/*
 * Turns the data of a pressed button into a typed action: one table is walked in order, the first
 * matching row gives the kind, and the row's argument kind decides how the rest of the data is
 * read. The only state touched is the caller's reference table, which is asked when an argument
 * has the form of a reference. The remaining functions build answer texts from values the caller
 * already has.
 */
#include "telegram/chat/callback_data.h"

#include <fmt/format.h>

#include "base/json.h"

namespace telegram {
namespace {

enum class match { Exact, Prefix };
enum class argKind { None, Text, TextRef, Number, StrictNumber, ViewPage };

struct row {
  std::string_view data;
  match how;
  CallbackKind kind;
  argKind arg;
};

// The grammar in the order it is tested.
constexpr row kRows[] = {
    {"switch_list", match::Exact, CallbackKind::SwitchList, argKind::None},
    {"skill_page:", match::Prefix, CallbackKind::SkillPage, argKind::Number},
    {"skill_toggle:", match::Prefix, CallbackKind::SkillToggle, argKind::TextRef},
    {"models_view:", match::Prefix, CallbackKind::ModelsView, argKind::Text},
    {"models_page:", match::Prefix, CallbackKind::ModelsPage, argKind::ViewPage},
    {"llm_channel:", match::Prefix, CallbackKind::LLMChannel, argKind::Number},
    {"llm_test:", match::Prefix, CallbackKind::LLMTest, argKind::Number},
    {"llm_sync:", match::Prefix, CallbackKind::LLMSync, argKind::Number},
    {"llm_toggle_channel:", match::Prefix, CallbackKind::LLMToggleChannel, argKind::Number},
    {"llm_reset_health", match::Prefix, CallbackKind::LLMResetHealth, argKind::None},
    {"stream_on", match::Exact, CallbackKind::StreamOn, argKind::None},
    {"stream_off", match::Exact, CallbackKind::StreamOff, argKind::None},
    {"toggle_accept_chains", match::Exact, CallbackKind::ToggleAcceptChains, argKind::None},
    {"chain_info:", match::Prefix, CallbackKind::ChainInfo, argKind::TextRef},
    {"switch:", match::Prefix, CallbackKind::Switch, argKind::TextRef},
    {"chain_page:", match::Prefix, CallbackKind::ChainPage, argKind::StrictNumber},
    {"accept_chain_msg:", match::Prefix, CallbackKind::AcceptChainMsg, argKind::TextRef},
    {"noop", match::Exact, CallbackKind::Noop, argKind::None},
};

// Goes through a JSON string to get the rules of base::toInt64: "12abc" gives 12 here, where
// parseStrictInt gives 0.
int64_t lenientInt(std::string_view text) { return base::toInt64(base::Json(std::string(text))); }

}  // namespace

int64_t parseStrictInt(std::string_view text) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  // Covers both an empty text and a lone sign.
  if (i == text.size()) return 0;
  // Accumulate as negative so that INT64_MIN is representable.
  int64_t acc = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return 0;
    int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With acc at
    // -922337203685477580, the digit 8 passes and gives exactly INT64_MIN, while 9 is refused.
    if (acc < (INT64_MIN + d) / 10) return 0;
    acc = acc * 10 - d;
  }
  if (!neg) {
    // 9223372036854775808 without a minus sign has no positive 64-bit value, and negating
    // INT64_MIN would overflow.
    if (acc == INT64_MIN) return 0;
    acc = -acc;
  }
  return acc;
}

CallbackAction parseCallbackData(std::string_view data, CallbackRefs& refs) {
  for (const row& r : kRows) {
    // An Exact row needs the whole data, so "noop1" is Unknown. The colon that ends most prefixes
    // keeps "switch:" from taking "switch_list".
    bool hit = r.how == match::Exact ? data == r.data : data.starts_with(r.data);
    if (!hit) continue;
    std::string_view arg = data.substr(r.data.size());
    CallbackAction a{r.kind, {}, 0};
    switch (r.arg) {
      case argKind::None:
        break;
      case argKind::Text:
        a.text = arg;
        break;
      case argKind::TextRef:
        if (isCallbackRef(arg)) {
          auto full = refs.resolve(arg);
          // The action carries the complete data, prefix included, not just the reference.
          if (!full) return {CallbackKind::StaleRef, std::string(data), 0};
          a.text = std::move(*full);
        } else {
          a.text = arg;
        }
        break;
      case argKind::Number:
        a.number = lenientInt(arg);
        break;
      case argKind::StrictNumber:
        a.number = parseStrictInt(arg);
        break;
      case argKind::ViewPage:
        // Splits at the first colon: "models_page:x:2" gives "x" and 2, but "models_page:x:y:2"
        // gives "x" and 0, because "y:2" has no leading digits.
        if (auto colon = arg.find(':'); colon != std::string_view::npos) {
          a.text = arg.substr(0, colon);
          a.number = lenientInt(arg.substr(colon + 1));
        } else {
          a.text = "models";
        }
        break;
    }
    return a;
  }
  return {CallbackKind::Unknown, {}, 0};
}

std::string acceptToggleAnswer(bool wasAccepting) { return wasAccepting ? "❌ 已关闭" : "✅ 已开启"; }

std::string switchedAnswer(const ChainState& chain) { return "✅ 已切换到: " + chainLabel(&chain); }

std::string chainInfoAnswer(const ChainState* chain, std::string_view chainID) {
  if (chain == nullptr) return "链信息不可用";
  if (chain->isMain) return fmt::format("🏷 主链\nID: {}", chainID);
  return fmt::format("🏷 {}\nID: {}", chainLabel(chain), chainID);
}

std::string resetHealthNotice(const base::Json& result) {
  if (!result.is_object()) return "✅ 健康已重置";
  return fmt::format("✅ 重置完成: 模型 {}, 渠道 {}", base::formatV(base::member(result, "models_reset")),
                     base::formatV(base::member(result, "channels_reset")));
}

}  // namespace telegram
