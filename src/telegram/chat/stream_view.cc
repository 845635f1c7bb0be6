/*
 * Renders the broadcast panel from one flag; both buttons appear in either state, so a press names
 * the wanted setting.
 */
#include "telegram/chat/stream_view.h"

#include <fmt/format.h>

namespace telegram {

panelView streamPanelView(bool enabled) {
  panelView v;
  v.text = fmt::format(
      "📡 **流式思考广播**\n\n当前状态: {}\n\n"
      "开启后，绑定到此聊天的思维链思考过程和工具调用会实时广播到本聊天，30 秒后自动删除。",
      enabled ? "✅ 开启" : "❌ 关闭");
  v.rows = {{{"开启流式广播", "stream_on"}, {"关闭流式广播", "stream_off"}}};
  return v;
}

}  // namespace telegram
