// Random UUIDs: version 4 text, and no repeats across threads (each thread
// draws from its own buffer of random bytes).
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/uuid.h"

namespace {

bool isVersion4(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = id[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

TEST(UUIDTest, Version4TextAndNoRepeatsAcrossThreads) {
  constexpr int kThreads = 4, kEach = 5000;  // several refills of each thread's buffer
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::string> malformed;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> ids;
      for (int i = 0; i < kEach; ++i) ids.push_back(base::newUUID());
      std::lock_guard lk(mu);
      for (auto& id : ids) {
        if (!isVersion4(id)) malformed.push_back(id);
        seen.insert(std::move(id));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(malformed.empty()) << (malformed.empty() ? "" : malformed.front());
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
