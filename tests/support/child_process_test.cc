/*
 * Runs short shell scripts as real children and checks the status, output and errors that come
 * back. The cases go from complete runs, through starts that fail, to deadlines, stopping and the
 * clean-up by the destructor.
 */
#include "support/child_process.h"

#include <gtest/gtest.h>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

ChildOptions shell(const std::string& script) { return {.path = "/bin/sh", .args = {"-c", script}}; }

TEST(ChildProcessTest, RunToEndCollectsOutputStatusAndEnvironment) {
  struct Case {
    const char* name;
    ChildOptions options;
    int status;
    std::string out, err;
  };
  ChildOptions env = shell("echo \"$HOSTKIT_A-${HOSTKIT_B-unset}\"");
  env.env = {"HOSTKIT_A=set"};
  env.unsetEnv = {"HOSTKIT_B"};
  ChildOptions limited = shell("ulimit -n");
  // Soft and hard limit are both 17, and `ulimit -n` prints the soft one.
  limited.rlimits = {{RLIMIT_NOFILE, {17, 17}}};
  ChildOptions nullErr = shell("echo gone >&2; echo kept");
  nullErr.err = ChildOptions::Stream::Null;
  std::vector<Case> cases = {
      {"both streams and the status", shell("echo out; echo err >&2; exit 3"), 3, "out\n", "err\n"},
      {"environment added and removed", env, 0, "set-unset\n", ""},
      {"resource limit", limited, 0, "17\n", ""},
      {"standard error to /dev/null", nullErr, 0, "kept\n", ""},
      {"input at end of stream", shell("cat; echo done"), 0, "done\n", ""},
      {"killed by a signal", shell("kill -TERM $$"), 128 + 15, "", ""},
  };
  ::setenv("HOSTKIT_B", "inherited", 1);
  // HOSTKIT_B is set in our own environment by now, so "set-unset" proves that it was removed, not
  // merely absent.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildRun r = ChildProcess::runToEnd(c.options, 10s);
    EXPECT_FALSE(r.startErr) << r.startErr.message();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  ::unsetenv("HOSTKIT_B");
}

TEST(ChildProcessTest, StartFailuresAreErrors) {
  // The path contains a '/', so $PATH is not searched and the message names it as given.
  ChildRun missing = ChildProcess::runToEnd({.path = "/nonexistent/prog"}, 1s);
  EXPECT_NE(missing.startErr.message().find("/nonexistent/prog"), std::string::npos);
  EXPECT_EQ(missing.status, -1);
  auto noExec = ChildProcess::spawn({.path = "/etc/hostname"});
  EXPECT_FALSE(noExec);
  ChildOptions badLimit = shell("true");
  // 1 << 40 descriptors is more than the system grants, so setrlimit() fails in the child and its
  // errno comes back before the script runs.
  badLimit.rlimits = {{RLIMIT_NOFILE, {1ul << 40, 1ul << 40}}};
  EXPECT_FALSE(ChildProcess::spawn(badLimit)) << "a refused limit fails the start";
}

TEST(ChildProcessTest, DeadlinesKillAndCapture) {
  ChildRun slow = ChildProcess::runToEnd(shell("sleep 30"), 200ms);
  EXPECT_TRUE(slow.timedOut);
  // The time limit ends the child with SIGKILL, hence 137.
  EXPECT_EQ(slow.status, 128 + 9);

  // `exec` puts sleep in the shell's own process, so the signal from stop() reaches it directly
  // and no orphan is left.
  ChildOptions o = shell("echo to-file >&2; exec sleep 30");
  o.err = ChildOptions::Stream::TempFile;
  auto c = ChildProcess::spawn(o);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->wait(50ms), std::nullopt);
  // The shell may not have written yet after 50 ms; this polls for up to 500 times 10 ms, about 5
  // s.
  for (int i = 0; i < 500 && (*c)->capturedStderr().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*c)->capturedStderr(), "to-file\n");
  // 143 shows that SIGTERM was enough; the SIGKILL fallback would give 137.
  EXPECT_EQ((*c)->stop(5s), 128 + 15);
  EXPECT_EQ((*c)->exitStatus(), 128 + 15);
  (*c)->kill();  // reaped: no signal goes to a reused pid
}

TEST(ChildProcessTest, DestructorEndsInputAndReaps) {
  pid_t pid;
  {
    auto c = ChildProcess::spawn(shell("cat >/dev/null"));
    ASSERT_TRUE(c);
    pid = (*c)->pid();
  }
  // Signal 0 only tests whether the process exists. It still succeeds for a zombie, so the failure
  // shows that the child was reaped, not just ended.
  EXPECT_EQ(::kill(pid, 0), -1) << "the child was not reaped";
}

}  // namespace
}  // namespace testsupport
