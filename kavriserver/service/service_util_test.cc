#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavriserver/service/process_globals.h"
#include "kavriserver/service/rollback_list.h"
#include "kavriserver/service/task_group.h"
#include "kavriserver/service/text_util.h"

namespace kavri {
namespace {

TEST(RollbackListTest, RunsNewestFirstOnceAndCommitDropsSteps) {
  std::string order;
  {
    RollbackList list;
    list.add([&] { order += "A"; });
    list.add([&] { order += "B"; });
    list.add([&] { order += "C"; });
    list.run_all();
    EXPECT_EQ(order, "CBA");
    list.run_all();  // steps are gone after a run
    EXPECT_EQ(order, "CBA");

    list.add([&] { order += "X"; });
    list.commit();
  }  // destruction runs nothing after commit
  EXPECT_EQ(order, "CBA");

  {
    RollbackList list;
    list.add([&] { order += "1"; });
    list.add([&] { order += "2"; });
  }  // destruction runs what is left
  EXPECT_EQ(order, "CBA21");
}

TEST(TaskGroupTest, ReturnsLastFailureInOrderOfAddition) {
  struct Case {
    std::vector<int> results;
    int expected;
  };
  const Case cases[] = {
      {{0, -5, 0, -22}, -22},
      {{-22, -5, 0}, -5},
      {{}, 0},
      {{0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    TaskGroup group;
    for (size_t i = 0; i < c.results.size(); ++i) {
      int r = c.results[i];
      // Later tasks finish first, so the result must follow addition order, not finish order.
      auto delay = std::chrono::milliseconds(2 * static_cast<int>(c.results.size() - i));
      group.add([r, delay] {
        std::this_thread::sleep_for(delay);
        return r;
      });
    }
    EXPECT_EQ(group.wait(), c.expected);
    EXPECT_EQ(group.wait(), 0) << "a waited group is empty and reusable";
  }
}

TEST(TaskGroupTest, TasksRunInParallelFromTheMomentTheyAreAdded) {
  // Every task waits at a barrier that only opens once all of them have reached it, and the
  // test sees them all there before it calls wait(): a group that runs its tasks one after
  // the other, or only inside wait(), never opens it. The bound only turns such a hang into
  // a failure.
  constexpr int kTasks = 4;
  const auto bound = std::chrono::seconds(60);
  std::mutex mutex;
  std::condition_variable arrived_cv;
  int arrived = 0;
  TaskGroup group;
  for (int i = 0; i < kTasks; ++i) {
    group.add([&] {
      std::unique_lock lock(mutex);
      ++arrived;
      arrived_cv.notify_all();
      return arrived_cv.wait_for(lock, bound, [&] { return arrived == kTasks; }) ? 0 : -1;
    });
  }
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(arrived_cv.wait_for(lock, bound, [&] { return arrived == kTasks; }))
        << "only " << arrived << " of " << kTasks << " tasks started before wait()";
  }
  EXPECT_EQ(group.wait(), 0);
}

TEST(TaskGroupTest, JoinsEveryTaskBeforeRethrowingTheFirstException) {
  std::atomic<int> finished{0};
  TaskGroup group;
  group.add([&]() -> int {
    ++finished;
    throw std::runtime_error("first");
  });
  group.add([&]() -> int {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++finished;
    return -5;
  });
  group.add([&]() -> int {
    ++finished;
    throw std::logic_error("second");
  });
  try {
    group.wait();
    FAIL() << "wait() must rethrow";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_EQ(finished.load(), 3) << "every task ran to its end and was joined";
  EXPECT_EQ(group.wait(), 0);
}

TEST(TextUtilTest, Rtrim) {
  struct Case {
    std::string text, set, expected;
  };
  const Case cases[] = {
      {"abc \r\n", " \t\r\n", "abc"},
      {"    ", " ", ""},
      {"", " ", ""},
      {"  abc  ", " ", "  abc"},
      {"abc", "", "abc"},
      {std::string("ab\0\0", 4), std::string("\0", 1), "ab"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    rtrim(text, c.set);
    EXPECT_EQ(text, c.expected) << "text '" << c.text << "'";
  }
  EXPECT_EQ(rtrim_copy("  abc \t\r\n"), "  abc");
  EXPECT_EQ(rtrim_copy("\n\n"), "");
}

TEST(TextUtilTest, StrSplit) {
  struct Case {
    std::string text, delims;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a,,b", ",", {"a", "b"}},
      {",,", ",", {",,"}},
      {"", ",", {""}},
      {",a b;c,", ", ;", {"a", "b", "c"}},
      {"abc", ",", {"abc"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out{"keep"};
    str_split(c.text, c.delims, out);
    std::vector<std::string> expected{"keep"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(out, expected) << "text '" << c.text << "'";
  }
}

// A client's text in a log line cannot start a line of its own or hide bytes.
TEST(TextUtilTest, LogSafeEscapesControlBytes) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"plain text, UTF-8 \xC3\xA9 kept", "plain text, UTF-8 \xC3\xA9 kept"},
      {"a\nERROR forged", "a\\nERROR forged"},
      {"\r\t", "\\r\\t"},
      {std::string("nul\0bell\x07" "del\x7F", 13), "nul\\x00bell\\x07del\\x7f"},
      {"\x1b[31m", "\\x1b[31m"},
  };
  for (const Case& c : cases) EXPECT_EQ(log_safe(c.text), c.logged);
}

// An error text repeats a client's value whole up to 256 bytes; a longer one is cut before
// a character that would not fit, with the value's length said.
TEST(TextUtilTest, ClientValueCutsLongValuesAtACharacterBoundary) {
  const std::string fits(kClientValueBytes, 'a');
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    const char* what;
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"exactly the limit", fits, fits},
      {"one byte over", fits + "b", fits + "... (257 bytes)"},
      {"64 KiB", std::string(65536, 'x'), std::string(kClientValueBytes, 'x') + "... (65536 bytes)"},
      // The two-byte character would straddle the limit: it goes whole.
      {"a character across the cut", std::string(kClientValueBytes - 1, 'a') + e_acute + "tail",
       std::string(kClientValueBytes - 1, 'a') + "... (261 bytes)"},
      {"a character ending at the cut", std::string(kClientValueBytes - 2, 'a') + e_acute + "tail",
       std::string(kClientValueBytes - 2, 'a') + e_acute + "... (260 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(client_value(c.value), c.shown) << c.what;
}

TEST(TextUtilTest, HasControlByte) {
  for (const std::string& text :
       {std::string("a\x1b"), std::string("\n"), std::string("x\x7F"), std::string(1, '\0')}) {
    EXPECT_TRUE(has_control_byte(text)) << log_safe(text);
  }
  for (const std::string& text : {std::string(""), std::string("nqn.2014-08.org:a b"), std::string("\xC3\xA9\x80")}) {
    EXPECT_FALSE(has_control_byte(text)) << text;
  }
}

TEST(ProcessGlobalsTest, HooksRegisterOnlyWhenTheListExists) {
  ASSERT_EQ(shutdown_cleaner.load(), nullptr);
  EXPECT_FALSE(add_shutdown_hook([] {}));
  { SingletonLock lock; }  // no mutex: a no-op

  std::string order;
  {
    RollbackList list;
    std::recursive_mutex mutex;
    shutdown_cleaner = &list;
    singleton_mutex = &mutex;
    EXPECT_TRUE(add_shutdown_hook([&] { order += "a"; }));
    EXPECT_TRUE(add_shutdown_hook([&] { order += "b"; }));
    {
      SingletonLock outer;
      SingletonLock inner;  // recursive
    }
    shutdown_cleaner = nullptr;
    singleton_mutex = nullptr;
  }
  EXPECT_EQ(order, "ba");
}

// The hooks run while the singleton mutex still exists: a release step (or a getter on
// another thread) that takes the lock during teardown finds a live mutex or none, never
// a destroyed one. The clearing of the two globals comes last.
TEST(ProcessGlobalsTest, TeardownRunsTheHooksBeforeTheMutexGoes) {
  std::vector<std::string> seen;
  {
    ProcessGlobals globals;
    ASSERT_TRUE(globals.ok());
    ASSERT_NE(shutdown_cleaner.load(), nullptr);
    ASSERT_NE(singleton_mutex.load(), nullptr);
    add_shutdown_hook([&] { seen.push_back("logging"); });
    add_shutdown_hook([&] {
      SingletonLock lock;  // a singleton's release step that still takes the lock
      seen.push_back(singleton_mutex.load() != nullptr ? "release with mutex" : "release without mutex");
    });
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"release with mutex", "logging"}));
  EXPECT_EQ(shutdown_cleaner.load(), nullptr);
  EXPECT_EQ(singleton_mutex.load(), nullptr);
  EXPECT_FALSE(add_shutdown_hook([] {}));
}

}  // namespace
}  // namespace kavri
