// HTML sanitising must never crash and must always yield well-formed
// Telegram HTML, valid UTF-8 when the input is. The escaper rides along:
// its output holds no raw special character and unescapes to its input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "telegram/text/html_escape.h"
#include "telegram/text/html_sanitize.h"
#include "telegram_html_check.h"

namespace {

[[noreturn]] void fail(const std::string& fault, const std::string& out) {
  std::fprintf(stderr, "%s\noutput: %s\n", fault.c_str(), out.c_str());
  std::abort();
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool replaced = false;
    for (auto [entity, c] : {std::pair{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}}) {
      std::string_view e(entity);
      if (s.substr(i, e.size()) == e) {
        out.push_back(c);
        i += e.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(s[i++]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = telegram::sanitizeTelegramHTML(in);
  std::string fault = telegram::check::checkTelegramHTML(out);
  if (fault.empty() && telegram::check::isValidUTF8(in) && !telegram::check::isValidUTF8(out)) fault = "invalid UTF-8";
  if (!fault.empty()) fail(fault, out);

  std::string escaped = telegram::telegramHTMLEscape(std::string(in));
  if (escaped.find_first_of("<>\"") != std::string::npos) fail("escape left a raw character", escaped);
  if (unescape(escaped) != in) fail("escape does not round-trip", escaped);
  return 0;
}
