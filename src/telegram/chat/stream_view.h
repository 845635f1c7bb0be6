// The "/stream" panel as text and buttons: the chat's broadcast setting with
// one button to switch it on and one to switch it off. Pure functions.
#pragma once

#include "telegram/chat/llm_views.h"

namespace telegram {

// Text (Markdown) showing "✅ 开启" or "❌ 关闭", and one row with
// "开启流式广播" → "stream_on" and "关闭流式广播" → "stream_off".
panelView streamPanelView(bool enabled);

}  // namespace telegram
