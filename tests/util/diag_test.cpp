#include "util/diag.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Diag, FatalWritesOneLineAndExits101) {
  EXPECT_EXIT(util::fatal("context creation failed: bad url"), testing::ExitedWithCode(101),
              "^context creation failed: bad url\n$");
}

// Lines written from many threads at once come out whole: each line is one write.
TEST(Diag, LinesFromManyThreadsDoNotInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
      ts.emplace_back([t] {
        const std::string line(200, static_cast<char>('a' + t));
        for (int i = 0; i < 200; ++i) util::print_line(line);
      });
    for (auto& t : ts) t.join();
    _exit(0);
  }
  close(fds[1]);
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < all.size();) {
    auto nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = all.substr(pos, nl - pos);
    ASSERT_EQ(line.size(), 200u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "interleaved line";
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 8u * 200u);
}

}  // namespace
