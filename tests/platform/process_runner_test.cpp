/*
 * Checks PosixProcessRunner, which starts a child from a ProcessSpec and returns either a
 * ProcessResult or a start-error string. A ProcessSpec carries the program, arguments, environment
 * overrides, working directory, per-stream Capture/Discard/Inherit modes, a capture limit and a
 * timeout. Most cases run fake_tool, a helper steered by FAKE_TOOL_* environment variables that
 * logs each call as a line of JSON in the fixture's temp directory. Many tests finish by checking
 * that no child is left unreaped. Further tests drive a ChildProcesses registry through end_all,
 * begin_start/end_start and add. The last ones check FakeProcessRunner, which answers from a queue
 * or a rule and records the specs it receives.
 */
#include "platform/process_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/platform/fake_process_runner.hpp"
#include "support/temp_dir.hpp"

namespace platform {
namespace {

using testsupport::FakeProcessRunner;

// The directory macro must expand to a string literal, since it is joined to the file name by
// literal concatenation.
const std::string kFakeTool = VORNA_TOOLS_DIR "/fake_tool";

// What fake_tool writes for FAKE_TOOL_STDOUT_BYTES=n.
std::string filler(std::size_t n) {
  std::string text(n, '0');
  // Digits repeat from 0 to 9, so filler(12) is "012345678901" and any prefix of a longer filler
  // equals a shorter filler.
  for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('0' + i % 10);
  return text;
}

// Long outputs compared without printing megabytes on failure.
testing::AssertionResult same_text(const std::string& actual, const std::string& expected) {
  if (actual == expected) return testing::AssertionSuccess();
  // The four-iterator mismatch stops at the end of the shorter string, so for "abc" against "abd"
  // the reported offset is 2, and for a strict prefix it is the prefix's length.
  const auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  return testing::AssertionFailure() << "got " << actual.size() << " bytes, expected " << expected.size()
                                     << "; first difference at byte " << (diff.first - actual.begin());
}

// Every child must have been reaped by the time run() returns.
void expect_no_children_left() {
  // errno is reset first so that the check below cannot pass on a stale ECHILD.
  errno = 0;
  // With WNOHANG, waitpid returns 0 if a child is still running and a pid if a zombie was waiting.
  // It returns -1 with ECHILD only when the process has no children left at all.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Each test gets a fresh temp directory and runner, so fake_tool's call log holds only that test's
// runs.
class PosixProcessRunnerTest : public ::testing::Test {
 protected:
  ProcessSpec fake(std::vector<std::string> args = {}) {
    ProcessSpec spec;
    spec.program = kFakeTool;
    spec.args = std::move(args);
    // This assignment replaces the override list, so tests add further variables with emplace_back
    // to keep the log path.
    spec.env_overrides = {{"FAKE_TOOL_LOG", log_path()}};
    return spec;
  }

  ProcessSpec shell(const std::string& script) {
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", script};
    return spec;
  }

  ProcessResult run_started(const ProcessSpec& spec) {
    auto result = runner.run(spec);
    EXPECT_TRUE(result.has_value()) << result.error();
    // A start failure is reported above, and a default ProcessResult is returned so that later
    // expectations fail instead of dereferencing an empty result.
    return result.value_or(ProcessResult{});
  }

  std::string log_path() const { return (dir / "calls.jsonl").string(); }

  std::vector<nlohmann::json> logged_calls() const {
    std::vector<nlohmann::json> calls;
    std::istringstream lines(testsupport::read_file(log_path()));
    // One JSON object per line and per child run, so the number of entries counts how many times
    // fake_tool actually started.
    for (std::string line; std::getline(lines, line);) calls.push_back(nlohmann::json::parse(line));
    return calls;
  }

  testsupport::TempDir dir;
  PosixProcessRunner runner;
};

TEST_F(PosixProcessRunnerTest, ArgumentsArriveAsGivenWithoutShellInterpretation) {
  // The list covers an empty string, quotes, shell metacharacters, a tab, a newline and UTF-8
  // bytes, each of which a shell would alter or split.
  const std::vector<std::string> args = {"two words",   "",          "'single'",    "\"double\"",
                                         "a;b && c",    "$HOME",     "*",           "`id`",
                                         "back\\slash", "tab\there", "line\nbreak", "caf\xc3\xa9"};
  const auto result = run_started(fake(args));
  EXPECT_EQ(result.exit_code, 0);

  const auto calls = logged_calls();
  ASSERT_EQ(calls.size(), 1u);
  // argv[0] is expected to be the program path exactly as the spec gave it.
  std::vector<std::string> expected{kFakeTool};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(calls[0]["argv"].get<std::vector<std::string>>(), expected);
  expect_no_children_left();
}

TEST_F(PosixProcessRunnerTest, ReportsExitCodes) {
  // 255 is the largest exit status a process can report, so the codes cover both ends of the
  // range.
  for (const int code : {0, 1, 42, 255}) {
    auto spec = fake();
    spec.env_overrides.emplace_back("FAKE_TOOL_EXIT", std::to_string(code));
    const auto result = run_started(spec);
    EXPECT_EQ(result.exit_code, code);
    EXPECT_FALSE(result.term_signal);
    EXPECT_FALSE(result.timed_out);
    // succeeded() must agree with exit_code 0 and no signal or timeout.
    EXPECT_EQ(result.succeeded(), code == 0);
  }
}

TEST_F(PosixProcessRunnerTest, ProgramWithoutSlashIsFoundOnPath) {
  ProcessSpec spec;
  spec.program = "sh";
  // Without a slash, "sh" must be resolved through PATH rather than relative to the working
  // directory.
  spec.args = {"-c", "exit 7"};
  EXPECT_EQ(run_started(spec).exit_code, 7);
}

TEST_F(PosixProcessRunnerTest, FailuresToStartAreErrors) {
  const auto plain_file = (dir / "not-executable").string();
  { std::ofstream(plain_file) << "#!/bin/sh\n"; }
  struct Case {
    std::string name;
    ProcessSpec spec;
    std::string error;
  };
  ProcessSpec in_missing_dir = fake();
  in_missing_dir.cwd = (dir / "gone").string();
  // The length constructor keeps the embedded NUL, which a C string would silently cut at "a".
  ProcessSpec nul_arg = fake({std::string("a\0b", 3)});
  ProcessSpec bad_env = fake();
  // A name containing '=' cannot be passed to the child as a separate variable, so the runner must
  // refuse it.
  bad_env.env_overrides.emplace_back("A=B", "c");

  const std::vector<Case> cases = {
      {"missing path", ProcessSpec{.program = "/nonexistent/tool"},
       "failed to start /nonexistent/tool: No such file or directory"},
      {"missing on PATH", ProcessSpec{.program = "vorna-no-such-tool"},
       "failed to start vorna-no-such-tool: No such file or directory"},
      {"not executable", ProcessSpec{.program = plain_file}, "failed to start " + plain_file + ": Permission denied"},
      {"directory", ProcessSpec{.program = dir.path().string()},
       "failed to start " + dir.path().string() + ": Permission denied"},
      {"missing working directory", in_missing_dir,
       "failed to start " + kFakeTool + ": working directory " + *in_missing_dir.cwd + ": No such file or directory"},
      {"NUL in argument", nul_arg, "failed to start " + kFakeTool + ": argument contains a NUL byte"},
      {"bad variable name", bad_env, "failed to start " + kFakeTool + ": invalid environment variable name \"A=B\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must fail to start with an error string rather than yielding a ProcessResult.
    const auto result = runner.run(c.spec);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  // The fake never ran, and glibc's failed children were reaped too.
  EXPECT_FALSE(std::filesystem::exists(log_path()));
  expect_no_children_left();
}

TEST_F(PosixProcessRunnerTest, CapturedOutputIsCutAtTheLimit) {
  struct Case {
    std::size_t bytes;
    std::size_t limit;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {0, 10, false},
      {10, 10, false},
      {11, 10, true},
      {100, 0, true},
      {5u << 20, 1u << 20, true},  // far past the pipe's buffer: the child must not block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes, limit " << c.limit);
    auto spec = fake();
    spec.out = OutputMode::Capture;
    spec.err = OutputMode::Capture;
    spec.capture_limit = c.limit;
    spec.env_overrides.emplace_back("FAKE_TOOL_STDOUT_BYTES", std::to_string(c.bytes));
    spec.env_overrides.emplace_back("FAKE_TOOL_STDERR_BYTES", std::to_string(c.bytes));
    const auto result = run_started(spec);
    EXPECT_EQ(result.exit_code, 0);
    // For 11 bytes with limit 10 this is "0123456789". For 0 bytes it is empty.
    const auto kept = filler(std::min(c.bytes, c.limit));
    EXPECT_TRUE(same_text(result.out, kept));  // the first bytes, not the last
    EXPECT_TRUE(same_text(result.err, kept));
    EXPECT_EQ(result.out_truncated, c.truncated);
    EXPECT_EQ(result.err_truncated, c.truncated);
  }
}

TEST_F(PosixProcessRunnerTest, ReadsBothStreamsAtOnce) {
  // The child fills stderr only after all of stdout; reading the streams one after the other would
  // leave it blocked on a full stderr pipe.
  auto spec = fake();
  spec.out = OutputMode::Capture;
  spec.err = OutputMode::Capture;
  // The eight MiB limit is above each stream's three MiB, so nothing may be cut and all of both
  // streams must arrive.
  spec.capture_limit = 8u << 20;
  spec.env_overrides.emplace_back("FAKE_TOOL_STDOUT", "head:");
  spec.env_overrides.emplace_back("FAKE_TOOL_STDOUT_BYTES", std::to_string(3u << 20));
  spec.env_overrides.emplace_back("FAKE_TOOL_STDERR_BYTES", std::to_string(3u << 20));
  const auto result = run_started(spec);
  EXPECT_EQ(result.exit_code, 0);
  // The FAKE_TOOL_STDOUT text precedes the filler bytes on stdout.
  EXPECT_TRUE(same_text(result.out, "head:" + filler(3u << 20)));
  EXPECT_TRUE(same_text(result.err, filler(3u << 20)));
  EXPECT_FALSE(result.out_truncated);
}

TEST_F(PosixProcessRunnerTest, DiscardedAndInheritedStreamsAreNotCaptured) {
  // Point our own stderr at a file for the duration, to see what an inheriting child writes.
  const auto err_file = (dir / "stderr.txt").string();
  // Our stderr is saved so it can be restored. dup2 leaves the new descriptor 2 without
  // FD_CLOEXEC, so an inheriting child receives the file.
  const int saved_stderr = ::dup(STDERR_FILENO);
  ASSERT_GE(saved_stderr, 0);
  const int file = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);
  ::close(file);

  auto spec = fake();
  spec.out = OutputMode::Discard;
  spec.err = OutputMode::Inherit;
  spec.env_overrides.emplace_back("FAKE_TOOL_STDOUT", "to nowhere");
  spec.env_overrides.emplace_back("FAKE_TOOL_STDERR", "to our stderr");
  const auto result = runner.run(spec);

  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->exit_code, 0);
  // Discard and Inherit both leave the result's text empty, and only Inherit puts the child's text
  // into our stderr.
  EXPECT_EQ(result->out, "");
  EXPECT_EQ(result->err, "");
  EXPECT_EQ(testsupport::read_file(err_file), "to our stderr");
}

TEST_F(PosixProcessRunnerTest, TimeOutKillsAndReapsTheChild) {
  auto spec = fake();
  spec.out = OutputMode::Capture;
  spec.timeout = std::chrono::milliseconds(1500);  // room for a slow (sanitizer) start before "started" is written
  spec.env_overrides.emplace_back("FAKE_TOOL_STDOUT", "started");
  // A ten-minute delay, far past the timeout, so only the runner's kill can end the child.
  spec.env_overrides.emplace_back("FAKE_TOOL_DELAY_MS", "600000");
  const auto result = run_started(spec);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.term_signal, SIGKILL);
  // A child ended by a signal has no exit code, so succeeded() is false.
  EXPECT_FALSE(result.exit_code);
  EXPECT_FALSE(result.succeeded());
  EXPECT_EQ(result.out, "started");  // what came before the time-out is kept
  expect_no_children_left();
}

TEST_F(PosixProcessRunnerTest, TimeOutEndsAChildWhoseOutputIsNotCaptured) {
  // No pipe to poll: only the deadline can wake the runner (the URL launcher runs this way).
  for (const auto mode : {OutputMode::Discard, OutputMode::Inherit}) {
    auto spec = fake();
    spec.out = mode;
    spec.err = OutputMode::Discard;
    spec.timeout = std::chrono::milliseconds(200);
    // Thirty seconds, far past the 200 ms deadline.
    spec.env_overrides.emplace_back("FAKE_TOOL_DELAY_MS", "30000");
    const auto result = run_started(spec);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.term_signal, SIGKILL);
  }
  expect_no_children_left();
}

TEST_F(PosixProcessRunnerTest, ChildThatFinishesInTimeIsNotTimedOut) {
  auto spec = fake();
  spec.out = OutputMode::Capture;
  // The 60 s timeout is far beyond the child's run, so timed_out must stay false.
  spec.timeout = std::chrono::seconds(60);
  spec.env_overrides.emplace_back("FAKE_TOOL_STDOUT", "done");
  const auto result = run_started(spec);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "done");
}

TEST_F(PosixProcessRunnerTest, BackgroundProcessHoldingTheOutputDoesNotHoldUsUp) {
  // Like a launcher that starts a long-lived program which inherits its stdout.
  auto spec = shell("sleep 600 & echo $!");
  spec.out = OutputMode::Capture;
  const auto result = run_started(spec);
  EXPECT_EQ(result.exit_code, 0);
  // atoi stops at the newline that echo appends.
  const pid_t background = std::atoi(result.out.c_str());
  ASSERT_GT(background, 0) << result.out;
  ::kill(background, SIGKILL);
}

TEST_F(PosixProcessRunnerTest, StdinIsDevNull) {
  // Our own stdin has data waiting; the child must not see it.
  int feed[2];
  ASSERT_EQ(::pipe2(feed, O_CLOEXEC), 0);
  // The write end is closed after the five bytes, so a reader of our stdin would get "hello" and
  // then end of file.
  ASSERT_EQ(::write(feed[1], "hello", 5), 5);
  ::close(feed[1]);
  const int saved_stdin = ::dup(STDIN_FILENO);
  ::dup2(feed[0], STDIN_FILENO);
  ::close(feed[0]);

  const auto stdin_log = (dir / "stdin.txt").string();
  auto spec = fake();
  spec.env_overrides.emplace_back("FAKE_TOOL_STDIN_LOG", stdin_log);
  const auto result = runner.run(spec);

  // If our stdin was not open when dup was called, it is closed again rather than left pointing at
  // the pipe.
  if (saved_stdin >= 0) {
    ::dup2(saved_stdin, STDIN_FILENO);
    ::close(saved_stdin);
  } else {
    ::close(STDIN_FILENO);
  }
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(testsupport::read_file(stdin_log), "0\n");
}

TEST_F(PosixProcessRunnerTest, ChildInheritsOnlyStandardDescriptors) {
  // A descriptor without close-on-exec survives exec, so the runner itself must keep it from the
  // child.
  const int leaky = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaky, 0);
  const auto fds_log = (dir / "fds.txt").string();
  auto spec = fake();
  spec.out = OutputMode::Capture;
  spec.err = OutputMode::Capture;
  spec.env_overrides.emplace_back("FAKE_TOOL_FDS_LOG", fds_log);
  const auto result = runner.run(spec);
  ::close(leaky);
  ASSERT_TRUE(result.has_value()) << result.error();
  // Even with both streams captured, the pipe ends must appear only as descriptors 1 and 2 and
  // nowhere else in the child.
  EXPECT_EQ(testsupport::read_file(fds_log), "0 1 2\n");
}

TEST_F(PosixProcessRunnerTest, ChildStartsWithDefaultSignalsAndEmptyMask) {
  struct Case {
    int signal;
    std::string script;
  };
  // A shell cannot undo a signal ignored at its start, and a blocked one stays pending: in both cases
  // the shell would survive its own kill and exit 0.
  const std::vector<Case> cases = {{SIGPIPE, "kill -PIPE $$; exit 0"}, {SIGTERM, "kill -TERM $$; exit 0"}};

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  // Ignored dispositions and the signal mask are both inherited across fork and exec, so the
  // runner has to reset them in the child.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  std::vector<std::expected<ProcessResult, std::string>> results;
  // All runs finish before the disposition and mask are restored, and all checks come after the
  // restore, so no ASSERT can return early and leave the test process altered.
  for (const auto& c : cases) results.push_back(runner.run(shell(c.script)));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].script);
    ASSERT_TRUE(results[i].has_value()) << results[i].error();
    // The shell is ended by its own signal, so term_signal is set and exit_code is empty.
    EXPECT_EQ(results[i]->term_signal, cases[i].signal);
    EXPECT_FALSE(results[i]->exit_code);
  }
}

TEST_F(PosixProcessRunnerTest, WorkingDirectoryAndEnvironment) {
  auto spec = fake();
  spec.cwd = dir.path().string();
  EXPECT_EQ(run_started(spec).exit_code, 0);
  const auto calls = logged_calls();
  ASSERT_EQ(calls.size(), 1u);
  // The child reports its working directory with symlinks resolved, so the temp path is compared
  // in canonical form.
  EXPECT_EQ(calls[0]["cwd"], std::filesystem::canonical(dir.path()).string());

  // Overrides replace inherited variables, a later override wins, the rest is inherited.
  auto env = shell("printf '%s|%s|%s' \"$HOME\" \"$VORNA_TWICE\" \"${PATH:+has path}\"");
  env.out = OutputMode::Capture;
  // VORNA_TWICE appears twice and the later "second" must win. HOME is replaced while PATH is
  // passed through from our environment.
  env.env_overrides = {{"VORNA_TWICE", "first"}, {"HOME", "/override"}, {"VORNA_TWICE", "second"}};
  EXPECT_EQ(run_started(env).out, "/override|second|has path");
}

TEST_F(PosixProcessRunnerTest, ManyThreadsAtOnce) {
  // Each child must get its own output and none of the pipes made for its neighbours.
  constexpr int kThreads = 8;
  constexpr int kRunsEach = 6;
  // Each run writes only its own slot, indexed t * kRunsEach + i, so the vectors need no lock.
  // Thread 2's run 3 uses slot 15.
  std::vector<std::string> outputs(kThreads * kRunsEach);
  std::vector<std::string> fds(kThreads * kRunsEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRunsEach; ++i) {
        const int id = t * kRunsEach + i;
        const auto fds_log = (dir / ("fds-" + std::to_string(id))).string();
        ProcessSpec spec{.program = kFakeTool, .out = OutputMode::Capture, .err = OutputMode::Capture};
        spec.env_overrides = {{"FAKE_TOOL_STDOUT", "run " + std::to_string(id)}, {"FAKE_TOOL_FDS_LOG", fds_log}};
        // A failed start leaves the slot empty, which the check below reports.
        if (auto result = runner.run(spec)) outputs[id] = result->out;
        fds[id] = testsupport::read_file(fds_log);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int id = 0; id < kThreads * kRunsEach; ++id) {
    EXPECT_EQ(outputs[id], "run " + std::to_string(id));
    // Pipes that other threads create at the same moment must not leak into this child.
    EXPECT_EQ(fds[id], "0 1 2\n") << "run " << id;
  }
  expect_no_children_left();
}

TEST_F(PosixProcessRunnerTest, EndAllEndsWhatIsRunningAndStartsNothingAfter) {
  ChildProcesses children;
  // A runner built on this registry records its children there, so end_all can reach them.
  PosixProcessRunner bound(children);
  // A well-behaved tool ends at SIGTERM; one that ignores it is killed after the grace period. One captures
  // its output, the other is waited for without any pipe.
  auto polite = fake();
  polite.out = OutputMode::Capture;
  polite.env_overrides.emplace_back("FAKE_TOOL_DELAY_MS", "600000");
  polite.env_overrides.emplace_back("FAKE_TOOL_PID_LOG", (dir / "polite.pid").string());
  // trap '' TERM ignores SIGTERM, and an ignored signal stays ignored across exec, so the sleep
  // also survives SIGTERM and needs SIGKILL.
  auto stubborn = shell("trap '' TERM; echo up > \"$1\"; exec sleep 600");
  // With sh -c, "stubborn" becomes $0 and the marker path becomes $1.
  stubborn.args.push_back("stubborn");
  stubborn.args.push_back((dir / "stubborn.up").string());

  std::expected<ProcessResult, std::string> polite_result, stubborn_result;
  std::thread a([&] { polite_result = bound.run(polite); });
  std::thread b([&] { stubborn_result = bound.run(stubborn); });
  // end_all waits until both children are registered and have shown they are up, so SIGTERM cannot
  // arrive before the trap is set.
  const bool started = testsupport::wait_until([&] {
    return children.running() == 2 && std::filesystem::exists(dir / "polite.pid") &&
           testsupport::read_file(dir / "stubborn.up") == "up\n";
  });
  // The 300 ms is the grace period between SIGTERM and SIGKILL.
  if (started) children.end_all(std::chrono::milliseconds(300));
  else children.end_all(std::chrono::milliseconds(0));  // let the threads go before failing
  a.join();
  b.join();
  ASSERT_TRUE(started);

  EXPECT_EQ(children.running(), 0u);
  ASSERT_TRUE(polite_result) << polite_result.error();
  EXPECT_EQ(polite_result->term_signal, SIGTERM);
  // A child ended by end_all is not counted as timed out.
  EXPECT_FALSE(polite_result->timed_out);
  ASSERT_TRUE(stubborn_result) << stubborn_result.error();
  EXPECT_EQ(stubborn_result->term_signal, SIGKILL);
  expect_no_children_left();

  auto late_spec = fake();
  late_spec.env_overrides = {{"FAKE_TOOL_LOG", (dir / "late.jsonl").string()}};
  // Once end_all has run, the registry is closed and this bound runner refuses every new start.
  const auto late = bound.run(late_spec);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "failed to start " + kFakeTool + ": the program is exiting");
  EXPECT_FALSE(std::filesystem::exists(dir / "late.jsonl"));  // the tool never ran
  // Other registries, the process-wide one included, are not affected.
  EXPECT_EQ(run_started(fake()).exit_code, 0);
}

// A start under way when the program exits: end_all waits for its runner, which then finds the registry closed
// and kills what it started. Returning at once let the program exit first, and a folder dialog outlived it.
TEST_F(PosixProcessRunnerTest, EndAllWaitsForAStartUnderWay) {
  ChildProcesses children;
  // begin_start marks a start under way, which end_all must wait for until end_start is called.
  ASSERT_TRUE(children.begin_start());
  auto ending = std::async(std::launch::async, [&] { children.end_all(std::chrono::seconds(30)); });
  // closed() turns true as soon as end_all has begun, while end_all itself is still waiting.
  ASSERT_TRUE(testsupport::wait_until([&] { return children.closed(); }));
  EXPECT_EQ(ending.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "end_all returned with a start under way";
  EXPECT_FALSE(children.add(::getpid())) << "the start's child is refused, so its runner kills it";
  EXPECT_FALSE(children.begin_start());
  children.end_start();
  // get() returns only after end_start released end_all, and it rethrows anything end_all threw.
  ending.get();
  EXPECT_EQ(children.running(), 0u);
}

// The exit can come while a runner is still between starting its child and registering it: the child has
// already run (it wrote its pid), yet end_all must not return while it lives.
TEST_F(PosixProcessRunnerTest, EndAllRightAfterAStartEndsThatChild) {
  ChildProcesses children;
  PosixProcessRunner bound(children);
  auto spec = fake();
  spec.env_overrides.emplace_back("FAKE_TOOL_DELAY_MS", "600000");
  spec.env_overrides.emplace_back("FAKE_TOOL_PID_LOG", (dir / "child.pid").string());
  std::expected<ProcessResult, std::string> result;
  std::thread runner([&] { result = bound.run(spec); });
  pid_t child = 0;
  // atoi returns 0 for a missing or partly written file, so the wait repeats until a positive pid
  // has been written.
  const bool started = testsupport::wait_until(
      [&] { return (child = std::atoi(testsupport::read_file(dir / "child.pid").c_str())) > 0; },
      std::chrono::seconds(20));
  // If the child never appeared, a grace period of 0 still releases the runner thread so the test
  // can fail cleanly.
  children.end_all(std::chrono::milliseconds(started ? 5000 : 0));
  // Signal 0 delivers nothing and only checks that the pid still exists.
  const bool alive = started && ::kill(child, 0) == 0;
  // A surviving child is killed so that the runner thread can return and be joined.
  if (alive) ::kill(child, SIGKILL);
  runner.join();
  ASSERT_TRUE(started);
  EXPECT_FALSE(alive) << "the child outlived end_all";
  EXPECT_EQ(children.running(), 0u);
  expect_no_children_left();
}

TEST(FakeProcessRunnerTest, RecordsCallsAndAnswersFromTheScript) {
  FakeProcessRunner fake;
  // Queued results and start errors are used in order, one per call, before the rule answers.
  fake.push_result(FakeProcessRunner::exited(3, "queued"));
  fake.push_start_error("failed to start reg: No such file or directory");
  fake.set_rule([&](const ProcessSpec& spec) {
    // The rule runs outside the fake's lock.
    return FakeProcessRunner::exited(static_cast<int>(fake.calls().size() + spec.args.size()));
  });

  // Designated initializers must follow ProcessSpec's member order.
  const ProcessSpec capture{.program = "reg", .args = {"query"}, .out = OutputMode::Capture};
  const auto first = fake.run(capture);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->exit_code, 3);
  EXPECT_EQ(first->out, "queued");

  const auto second = fake.run(ProcessSpec{.program = "reg"});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "failed to start reg: No such file or directory");

  const auto third = fake.run(ProcessSpec{.program = "zenity", .args = {"a", "b"}});
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->exit_code, 5);  // third call, two arguments

  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].program, "reg");
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"query"});
  EXPECT_EQ(calls[2].program, "zenity");
  // clear_calls empties the record without touching queued answers or the rule.
  fake.clear_calls();
  EXPECT_TRUE(fake.calls().empty());

  FakeProcessRunner plain;
  // With nothing queued and no rule, the answer is a successful exit with no output.
  const auto by_default = plain.run(ProcessSpec{.program = "xdg-open"});
  ASSERT_TRUE(by_default.has_value());
  EXPECT_EQ(by_default->exit_code, 0);
  EXPECT_EQ(by_default->out, "");
}

TEST(FakeProcessRunnerTest, AnswersLookLikeTheRealRunners) {
  FakeProcessRunner fake;
  fake.set_rule([](const ProcessSpec&) { return FakeProcessRunner::exited(0, "abcdef", "oops"); });
  // The fake applies the spec's limit, turning "abcdef" into "abc" and marking it truncated, and
  // it drops "oops" because stderr is not captured.
  const auto result = fake.run(ProcessSpec{.program = "reg", .out = OutputMode::Capture, .capture_limit = 3});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->out, "abc");
  EXPECT_TRUE(result->out_truncated);
  EXPECT_EQ(result->err, "");  // not captured
  EXPECT_FALSE(result->err_truncated);
}

TEST(FakeProcessRunnerTest, SafeFromManyThreads) {
  FakeProcessRunner fake;
  // There is no rule, so after the 50 queued exits of 1 every call gets the default exit 0.
  for (int i = 0; i < 50; ++i) fake.push_result(FakeProcessRunner::exited(1));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        if (fake.run(ProcessSpec{.program = "reg"})->exit_code == 1) ++failures;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(fake.calls().size(), 800u);
  EXPECT_EQ(failures, 50);  // each queued answer used exactly once
}

}  // namespace
}  // namespace platform
