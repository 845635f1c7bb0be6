// The plan of one transmission: every Bot API call its parts make, worked
// out before the first goes (rendering, splitting, caption cuts), so that
// the calls can then go one by one as their chat's turns come, with no
// thread waiting between them (answer_run.h).
//
// Parts, by type: "text" (its converted text, one sendMessage per piece),
// "dice", "contact", "sticker", "location", and the media "file", "image",
// "video", "audio" and "voice" (the media with its caption, what does not
// fit in a caption as text messages after it). Types not listed, a blank
// text and a media part without a source plan no call. Pure functions;
// thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "pluginsdk/records.h"

namespace telegram {

struct plannedCall {
  std::string method;
  base::Json payload;  // a JSON call
  // An upload instead: its form fields and the file.
  std::optional<std::map<std::string, std::string>> fields;
  std::string fileField;
  std::string filePath;
  // The member whose HTML Telegram may refuse ("text", "caption"): sent
  // once more as plain text then. Empty: no such retry.
  std::string textKey;
};

struct plannedPart {
  bool text = false;  // a "text" part
  std::vector<plannedCall> calls;
};

// The parts of `message` for `chatID` as calls. `keyboard` (null: none) goes
// on the last piece of every text part; `trimText` trims a text part of
// Unicode space first (the ordinary delivery does, a foreign chain's does
// not).
std::vector<plannedPart> planParts(const std::string& chatID, const pluginsdk::UnifiedMessage& message,
                                   const std::string& outboundMode, const base::Json& keyboard, bool trimText);

}  // namespace telegram
