#include "telegram/config.h"

#include <filesystem>
#include <system_error>

#include "base/json.h"
#include "telegram/outbound/local_file.h"
#include "telegram/text/text_space.h"

namespace telegram {
namespace {

using base::Json;
using base::member;
using base::toString;

// Values pasted from chats and documents may carry non-ASCII blanks
// (U+00A0, U+3000, ...): every trimmed value loses Unicode white space.
std::string trimSpace(std::string_view s) { return std::string(trimUnicodeSpace(s)); }

// A list of ids or names (a JSON list, a text holding one, or a
// comma-separated text), each element trimmed of Unicode white space; empty
// elements are dropped.
std::set<std::string> trimmedSet(const Json& v, bool lowercase) {
  std::set<std::string> raw =
      base::stringSet(v.is_string() ? Json(trimSpace(v.get_ref<const std::string&>())) : v, lowercase);
  std::set<std::string> out;
  for (const auto& item : raw) {
    if (std::string t = trimSpace(item); !t.empty()) out.insert(std::move(t));
  }
  return out;
}

std::string stripTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Made absolute against the working directory; unchanged when that fails.
std::string absolutePath(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) return p;
  return cleanPath(abs.string());
}

// The value of `key`, or of `fallback` when `key` is absent or null.
const Json& memberOr(const Json& table, const char* key, const char* fallback) {
  const Json& v = member(table, key);
  return v.is_null() ? member(table, fallback) : v;
}

// A switch: true, 1, "true", "yes", "on" or "1" (any case) turns it on;
// false, 0, "false", "no", "off" or "0" off; anything else keeps `fallback`.
bool flag(const Json& table, const char* key, bool fallback) {
  const Json& v = member(table, key);
  if (v.is_boolean()) return v.get<bool>();
  std::string t = base::toLower(trimSpace(toString(v)));
  if (t == "true" || t == "1" || t == "yes" || t == "on") return true;
  if (t == "false" || t == "0" || t == "no" || t == "off") return false;
  return fallback;
}

}  // namespace

std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  std::string out = std::filesystem::path(path).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

runtimeConfig parseRuntimeConfig(const Json& table) {
  runtimeConfig c;
  c.botToken = trimSpace(toString(member(table, "bot_token")));

  std::string apiBase = trimSpace(toString(member(table, "api_base")));
  c.apiBase = stripTrailingSlashes(apiBase.empty() ? kDefaultAPIBase : apiBase);

  c.proxyURL = trimSpace(toString(member(table, "proxy_url")));

  std::string dir = trimSpace(toString(member(table, "download_dir")));
  c.downloadDir = absolutePath(dir.empty() ? kDefaultDownloadDir : dir);

  // Not trimmed: a value of blanks wins and later means plain text.
  c.outboundMode = base::firstNonEmpty({toString(member(table, "outbound_mode")),
                                        toString(member(table, "outbound_parse_mode")), "markdown"});

  c.autoDeleteDelay = base::toInt(member(table, "auto_delete_delay_seconds"), 30);

  c.streamEnabled =
      base::toLower(trimSpace(toString(member(table, "stream_enabled")))) != "false";

  c.streamDrafts = base::toLower(trimSpace(toString(member(table, "stream_transport")))) == "draft";

  c.allowedChats = trimmedSet(memberOr(table, "allowed_chats", "allowed_chat_ids"), false);
  c.ignoredUsers = trimmedSet(memberOr(table, "ignored_users", "ignore_usernames"), true);

  // A configured list replaces the defaults; relative folders count from
  // the directory the plugin started in. "/" would allow every file: it is
  // left out, and a list of nothing else gives the defaults.
  for (const auto& root : trimmedSet(member(table, "local_file_roots"), false)) {
    std::string abs = cleanPath(root.front() == '/' ? root : startDirectory() + "/" + root);
    if (isWholeTreeRoot(abs)) {
      c.ignoredLocalFileRoots.push_back(root);
    } else {
      c.localFileRoots.push_back(std::move(abs));
    }
  }
  if (c.localFileRoots.empty()) c.localFileRoots = defaultLocalFileRoots(c.downloadDir);

  c.statusReactions = flag(table, "status_reactions", false);
  c.reactionFeedback = flag(table, "reaction_feedback", false);
  c.mergeAlbums = flag(table, "merge_albums", true);
  c.acceptBotMessages = flag(table, "accept_bot_messages", false);
  return c;
}

}  // namespace telegram
