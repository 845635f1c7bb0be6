// Transcript: what hostsim prints on standard output. Chat lines show what a
// Telegram user sees (messages sent, edited and deleted, with their inline
// buttons); host lines, indented, show what the host sees (perceptions,
// transmissions). Thread-safe: each entry is written whole under one mutex.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"

namespace hostsim {

class Transcript {
 public:
  // `ansi` renders bold and italics with terminal escapes; `clock` starts
  // every line with the local time.
  Transcript(std::FILE* out, bool ansi, bool clock);

  bool ansi() const { return ansi_; }

  // One chat entry: `head` ("🤖 Bot #4:") then `body`; a body of several
  // lines continues on indented lines.
  void chat(std::string_view head, std::string_view body);
  // Inline keyboard rows under the previous chat entry.
  void buttons(const base::Json& replyMarkup, bool withData);
  // A host-side note, indented under the chat lines.
  void host(std::string_view text);
  // A line of its own (headings, warnings).
  void line(std::string_view text);
  void blank();

 private:
  void write(const std::string& text);
  std::string stamp() const;

  std::FILE* out_;
  bool ansi_;
  bool clock_;
  std::mutex mu_;
};

// Telegram HTML as the user sees it: tags dropped (bold, italics, underline,
// strike-through and code kept as terminal escapes when `ansi`), <br> as a
// line break and the entities decoded.
std::string telegramHTMLToText(std::string_view html, bool ansi);

// A text shortened to at most `max` code points, with "…" when cut, on one
// line (line breaks shown as "⏎").
std::string oneLine(std::string_view text, size_t max);

}  // namespace hostsim
