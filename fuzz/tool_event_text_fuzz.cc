// Tool event texts must never crash and must always be well-formed Telegram
// HTML in valid UTF-8, within Telegram's limit of visible UTF-16 units,
// whatever the node content holds.
//
// The input is read leniently:
// - a JSON object is the node content; its member "saved" becomes the saved
//   arguments, and a number in its member "*" repeats every top-level text
//   that many times (at most 64), so that short inputs reach long texts;
// - a JSON list gives the members name, args, output, error, success and
//   data in that order;
// - anything else is split at NUL bytes into name, output, error and an
//   argument text (raw bytes, so invalid UTF-8 gets in too).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "telegram/text/tool_args_text.h"
#include "telegram/text/tool_event_text.h"
#include "telegram/text/value_text.h"
#include "telegram_html_check.h"
#include "telegram_text_length.h"

namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& fault, const std::string& out) {
  std::fprintf(stderr, "%s\noutput: %s\n", fault.c_str(), out.c_str());
  std::abort();
}

void repeatTexts(json& content) {
  auto it = content.find("*");
  if (it == content.end() || !it->is_number()) return;
  double n = it->get<double>();
  int times = n < 1 ? 1 : n > 64 ? 64 : static_cast<int>(n);
  for (auto& [key, value] : content.items()) {
    if (!value.is_string()) continue;
    std::string one = value.get<std::string>(), all;
    for (int i = 0; i < times; ++i) all += one;
    value = all;
  }
}

json fromList(const json& list) {
  static const char* const keys[] = {"name", "args", "output", "error", "success", "data"};
  json content = json::object();
  for (size_t i = 0; i < list.size() && i < std::size(keys); ++i) content[keys[i]] = list[i];
  return content;
}

json fromRaw(std::string_view in) {
  static const char* const keys[] = {"name", "output", "error", "args"};
  json content = json::object();
  for (size_t k = 0; k < std::size(keys); ++k) {
    size_t nul = in.find('\0');
    content[keys[k]] = std::string(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  return content;
}

void check(const std::string& out) {
  if (out.empty()) return;
  std::string fault = telegram::check::checkTelegramHTML(out);
  if (fault.empty() && !telegram::check::isValidUTF8(out)) fault = "invalid UTF-8";
  if (fault.empty() && telegram::check::visibleUTF16Length(out) > telegram::kTelegramTextMaxUnits) {
    fault = "over the limit: " + std::to_string(telegram::check::visibleUTF16Length(out)) + " units";
  }
  if (!fault.empty()) fail(fault, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  json parsed = json::parse(in, nullptr, false, true);
  json content;
  json saved;
  if (parsed.is_object()) {
    content = std::move(parsed);
    repeatTexts(content);
    if (auto it = content.find("saved"); it != content.end()) saved = *it;
  } else if (parsed.is_array()) {
    content = fromList(parsed);
  } else {
    content = fromRaw(in);
  }

  const json* savedArgs = saved.is_null() ? nullptr : &saved;
  check(telegram::formatToolEventText("tool_call", content, nullptr));
  check(telegram::formatToolEventText("tool_result", content, savedArgs));

  // The plain-text helpers on their own: nothing to check but that they
  // return.
  const json& nameValue = content.contains("name") ? content["name"] : json();
  std::string name = nameValue.is_string() ? nameValue.get<std::string>() : std::string();
  (void)telegram::formatArgsInline(name, content.contains("args") ? content["args"] : json());
  (void)telegram::argValueToString(content);
  if (content.contains("output") && content["output"].is_string()) {
    (void)telegram::toolResultSummary(name, content["output"].get<std::string>());
  }
  return 0;
}
