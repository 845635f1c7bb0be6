// Small helpers for message tables.
#pragma once

#include <string_view>

#include "base/json.h"

namespace pluginsdk {

// Sets message["media_context"] to {"include_images": include} plus
// "image_detail" (trimmed, lower case) when `detail` is not blank. A null
// message becomes a new table.
base::Json MarkImagesForContext(base::Json message, bool includeImages, std::string_view detail);

}  // namespace pluginsdk
