// Telegram's own text parser, for checking our judge against it: TDLib's
// libtdjson.so (from the npm package prebuilt-tdlib, installed by
// scripts/bootstrap under ~/.cache/tdlib when npm is at hand), loaded with
// dlopen. td_execute answers "parseTextEntities" synchronously and offline.
//
// load() looks at $TDJSON_PATH, then ~/.cache/tdlib and /opt/tdlib; null
// when no library loads. Thread-safe (td_execute is).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "support/telegram_html.h"

namespace testsupport {

class TDLibReference {
 public:
  static std::unique_ptr<TDLibReference> load();
  ~TDLibReference();

  // Telegram's verdict on `html` with parse_mode HTML: the visible text, or
  // the error after "Can't parse entities: ".
  ParsedHTML parseHTML(std::string_view html) const;
  const std::string& path() const { return path_; }

 private:
  TDLibReference() = default;
  void* handle_ = nullptr;
  const char* (*execute_)(const char*) = nullptr;
  std::string path_;
};

}  // namespace testsupport
