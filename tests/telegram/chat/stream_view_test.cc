/*
 * Checks streamPanelView for both flag values: the state line follows the flag, while the two
 * buttons keep their order, labels and data, so a press names the wanted state instead of flipping
 * the current one.
 */
#include "telegram/chat/stream_view.h"

#include <gtest/gtest.h>

#include "telegram/chat/keyboard_rows.h"

namespace telegram {
namespace {

TEST(StreamViewTest, TextShowsStateAndButtonsStayFixed) {
  const std::string tail = "\n\n开启后，绑定到此聊天的思维链思考过程和工具调用会实时广播到本聊天，30 秒后自动删除。";
  const buttonPairs buttons = {{{"开启流式广播", "stream_on"}, {"关闭流式广播", "stream_off"}}};
  struct Case {
    bool enabled;
    std::string state;
  } cases[] = {{true, "✅ 开启"}, {false, "❌ 关闭"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    panelView v = streamPanelView(c.enabled);
    EXPECT_EQ(v.text, "📡 **流式思考广播**\n\n当前状态: " + c.state + tail);
    EXPECT_EQ(pairs(v.rows), buttons);
  }
}

}  // namespace
}  // namespace telegram
