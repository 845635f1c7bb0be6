// Markdown rendering must never crash and must always yield well-formed
// Telegram HTML, valid UTF-8 when the input is.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "telegram/text/markdown.h"
#include "telegram_html_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = telegram::renderMarkdownToTelegramHTML(in);
  std::string fault = telegram::check::checkTelegramHTML(out);
  if (fault.empty() && telegram::check::isValidUTF8(in) && !telegram::check::isValidUTF8(out)) fault = "invalid UTF-8";
  if (!fault.empty()) {
    std::fprintf(stderr, "%s\noutput: %s\n", fault.c_str(), out.c_str());
    std::abort();
  }
  return 0;
}
