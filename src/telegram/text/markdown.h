// Outbound text conversion: Markdown and HTML into the HTML subset that
// Telegram renders.
//
// Every outbound text goes through outboundText, which picks the text's
// format and converts it. Markdown (CommonMark with GitHub's tables,
// strikethrough, task lists and bare links) is rendered by our own walker;
// raw HTML inside Markdown is shown as text, never passed on as markup.
//
// All functions are pure and may be called from any number of threads at
// once; the shared state is the read-only Markdown parser setup and the
// lock around cmark-gfm's inline pass.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace telegram {

// A converted text and the Bot API parse mode to send it with: "HTML", or
// empty for plain text.
struct OutboundText {
  std::string text;
  std::string parseMode;
};

// Converts `text` for sending. The format is the first non-empty of:
// `format`, metadata "telegram_text_format", metadata "format",
// `outboundMode`; it is normalised with base::normalizeParseMode ("html" →
// sanitised HTML, "text"/"plain"/blank → unchanged and no parse mode, any
// other word → Markdown rendered to HTML). `metadata` may be null or any
// JSON value; only an object's members are read.
[[nodiscard]] OutboundText outboundText(std::string text, std::string_view format, const nlohmann::json& metadata,
                                        std::string_view outboundMode);

// Markdown to Telegram HTML. A blank text comes back unchanged; a render
// that produces nothing gives the input escaped as plain text, and so does
// a text longer than kMaxMarkdownBytes or one that looks too costly to
// parse (markdown_cost.h). Renders run in parallel except for one short
// step of cmark-gfm, which is serialised (see markdown.cc).
[[nodiscard]] std::string renderMarkdownToTelegramHTML(std::string_view text);

}  // namespace telegram
