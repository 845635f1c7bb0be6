/*
 * Attaches image settings to a message by building the media_context table aside and then
 * replacing whatever that key held.
 */
#include "pluginsdk/message_helpers.h"

namespace pluginsdk {

base::Json MarkImagesForContext(base::Json message, bool includeImages, std::string_view detail) {
  // Not only null: an array, a string or a number is discarded for an empty table too.
  if (!message.is_object()) message = base::Json::object();
  base::Json ctx = base::Json::object();
  ctx["include_images"] = includeImages;
  std::string d = base::toLower(base::trimSpace(detail));
  if (!d.empty()) ctx["image_detail"] = d;
  message["media_context"] = std::move(ctx);
  return message;
}

}  // namespace pluginsdk
