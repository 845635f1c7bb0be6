// The media of a "multimodal_analyze" result: the images and files named in
// the call's arguments, sent as photos or documents into the chats that
// follow the chain, the result text as the caption of each chat's first
// media message. Media messages are deleted 30 s after sending.
//
// A failed media send writes one line to standard error:
//   "<date time> WARN telegram.multimodal_media_send_failed method=%s ref=%v err=%v"
//
// Thread-safety: runs on the node event task; no lock of its own; Telegram
// calls are made with no lock held. The reference helpers are pure.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "telegram/plugin.h"

namespace telegram {

// One media item to send; one of filePath, url and fileID is set.
struct mediaRef {
  std::string kind;  // "image" or "file"
  std::string filePath;
  std::string url;
  std::string fileID;

  bool operator==(const mediaRef&) const = default;
};

// "image" for a path whose extension (after the last "." behind the last
// "/", any case) is .bmp, .gif, .jpg, .jpeg, .png or .webp; else "file".
[[nodiscard]] std::string mediaKindForPath(std::string_view path);

// The item an object names: its "file_path", "image_url", "video_url" or
// "file_id" (the first non-empty text, in that order); none otherwise.
[[nodiscard]] std::optional<mediaRef> mediaRefFromMap(const base::Json& obj);

// The items named by an argument object, in the order of its members
// "media", "media_list", "image_file_paths", "video_file_paths",
// "document_file_paths", "image_urls", "video_urls" (the last five hold a
// path or a list of paths, uploaded from the local file system).
[[nodiscard]] std::vector<mediaRef> collectMediaRefs(const base::Json& args);

// The caption: the result text of `content` with `args` as the call's
// arguments, cut to 1000 characters of visible text (so within Telegram's
// 1024) with "…" when longer, its HTML kept valid.
[[nodiscard]] std::string mediaCaption(const base::Json& content, const base::Json& args);

// Sends the media of `args` into `chat` (whose stream setting the caller
// checked), each tracked and deleted later; true when a media message went
// out. Runs in the chat's turn (its calls go straight out).
bool sendMultimodalMedia(Plugin& p, const std::string& chat, const base::Json& args, const base::Json& content);

}  // namespace telegram
