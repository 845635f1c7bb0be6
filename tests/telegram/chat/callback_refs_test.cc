#include "telegram/chat/callback_refs.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace telegram {
namespace {

TEST(CallbackRefsTest, SameArgumentKeepsItsReferenceAndResolvesBack) {
  CallbackRefs refs(16, 35);
  std::string a = refs.refFor("chain-aaaaaaaa");
  std::string b = refs.refFor("chain-bbbbbbbb");
  EXPECT_EQ(a, "~z");  // base 36: 35 is "z"
  EXPECT_EQ(b, "~10");
  EXPECT_EQ(refs.refFor("chain-aaaaaaaa"), a);
  EXPECT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs.resolve(a), "chain-aaaaaaaa");
  EXPECT_EQ(refs.resolve(b), "chain-bbbbbbbb");
  EXPECT_EQ(refs.resolve("~11"), std::nullopt);  // never handed out
  EXPECT_EQ(refs.resolve("z"), std::nullopt);    // no reference at all
}

TEST(CallbackRefsTest, DropsTheLeastRecentlyUsedWhenFull) {
  CallbackRefs refs(3, 0);
  std::string a = refs.refFor("a"), b = refs.refFor("b"), c = refs.refFor("c");
  ASSERT_TRUE(refs.resolve(a));  // a is now the most recent; b the least
  std::string d = refs.refFor("d");
  EXPECT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs.resolve(b), std::nullopt);
  EXPECT_EQ(refs.resolve(a), "a");
  EXPECT_EQ(refs.resolve(c), "c");
  EXPECT_EQ(refs.resolve(d), "d");

  // Asking again for an argument also counts as a use: c, then d, then a
  // are touched, so c is the least recent and the next new argument drops it.
  refs.refFor("c");
  refs.refFor("d");
  refs.refFor("a");
  std::string e = refs.refFor("e");
  EXPECT_EQ(refs.resolve(c), std::nullopt);
  EXPECT_EQ(refs.resolve(e), "e");
  // A dropped argument comes back with a new reference, never an old one.
  std::string b2 = refs.refFor("b");
  EXPECT_NE(b2, b);
  EXPECT_EQ(refs.resolve(b2), "b");
}

TEST(CallbackRefsTest, TablesOfDifferentRunsDoNotShareNumbers) {
  // A button left over from an earlier run must not resolve to some other
  // argument of this run.
  CallbackRefs earlier, now;
  EXPECT_NE(earlier.refFor("x"), now.refFor("y"));
  EXPECT_EQ(now.resolve(earlier.refFor("x")), std::nullopt);
}

TEST(CallbackRefsTest, ReferenceForm) {
  struct Case {
    std::string text;
    bool ref;
  } cases[] = {
      {"~0", true},   {"~az09", true}, {"~", false},  {"", false},
      {"~A", false},  {"~1:2", false}, {"1~", false}, {"~ 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isCallbackRef(c.text), c.ref);
  }
}

TEST(CallbackRefsTest, DataForLongOrTildeArgumentsUsesReferences) {
  const std::string prefix = "skill_toggle:";  // 13 bytes
  const std::string fits(64 - prefix.size(), 'n');
  const std::string tooLong(64 - prefix.size() + 1, 'n');
  struct Case {
    std::string arg;
    bool plain;
  } cases[] = {
      {"", true},
      {"web-search", true},
      {fits, true},
      {tooLong, false},
      {std::string(300, 'x'), false},
      {"~1", false},  // would read as a reference
      {"技能" + std::string(60, 'x'), false},
  };
  CallbackRefs refs(16, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    std::string data = callbackDataFor(prefix, c.arg, refs);
    EXPECT_LE(data.size(), kMaxCallbackDataBytes);
    ASSERT_TRUE(data.starts_with(prefix));
    std::string rest = data.substr(prefix.size());
    if (c.plain) {
      EXPECT_EQ(rest, c.arg);
    } else {
      EXPECT_TRUE(isCallbackRef(rest)) << rest;
      EXPECT_EQ(refs.resolve(rest), c.arg);
    }
  }
}

TEST(CallbackRefsTest, ConcurrentUseKeepsEveryLiveReferenceCorrect) {
  CallbackRefs refs(64, 0);
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string arg = "arg-" + std::to_string((i * 7 + t) % 200);
        std::string ref = refs.refFor(arg);
        auto back = refs.resolve(ref);
        if (back && *back != arg) wrong = true;  // dropped meanwhile is fine; wrong is not
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(wrong);
  EXPECT_LE(refs.size(), 64u);
}

}  // namespace
}  // namespace telegram
