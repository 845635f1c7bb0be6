// Keyboard rows as (text, callback data) pairs, for comparing whole keyboards
// in tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "telegram/chat/commands.h"

namespace telegram {

using buttonPairs = std::vector<std::vector<std::pair<std::string, std::string>>>;

inline buttonPairs pairs(const std::vector<std::vector<keyboardButton>>& rows) {
  buttonPairs out;
  for (const auto& row : rows) {
    out.emplace_back();
    for (const auto& b : row) out.back().emplace_back(b.Text, b.CallbackData);
  }
  return out;
}

}  // namespace telegram
