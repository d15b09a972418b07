// The exit signals in a process of their own (a death test's child): the handler is installed once per process
// and stays.
#include "shell/signals.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

std::atomic<int> g_library_calls{0};
std::atomic<bool> g_library_found_a_handler{false};

void library_handler(int, siginfo_t* info, void* context) {
  if (info && context) g_library_calls.fetch_add(1);
}

// What WebKit's JavaScript engine does with its signal: it warns of a handler it finds there and takes the signal.
void take_like_the_page_engine(int sig) {
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  g_library_found_a_handler = (now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL;
  struct sigaction sa {};
  sa.sa_sigaction = library_handler;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, sig);
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}

TEST(ExitSignalsDeathTest, ALentSignalStaysTheLibrarysBetweenOurThreadsAndEndsUsFromAnyoneElse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Before our handler is there, the library takes the signal as it would without us.
        shell::lend_exit_signal(SIGUSR2, [] { take_like_the_page_engine(SIGUSR2); });
        struct sigaction usr2 {};
        ::sigaction(SIGUSR2, nullptr, &usr2);
        if (usr2.sa_sigaction != library_handler) std::_Exit(4);

        shell::install_exit_signal_handler([] {
          std::fprintf(stderr, "exit request after %d library calls; a handler found: %d\n", g_library_calls.load(),
                       g_library_found_a_handler.load() ? 1 : 0);
          std::_Exit(3);
        });
        shell::lend_exit_signal(SIGUSR1, [] { take_like_the_page_engine(SIGUSR1); });
        const pthread_t main_thread = pthread_self();
        ::pthread_kill(main_thread, SIGUSR1);  // to the calling thread: handled before the call returns
        std::thread([main_thread] { ::pthread_kill(main_thread, SIGUSR1); }).join();
        std::thread([] { ::pthread_kill(pthread_self(), SIGUSR1); }).join();
        for (int i = 0; i < 20'000 && g_library_calls.load() < 3; ++i) ::usleep(1000);
        ::kill(::getpid(), SIGUSR1);                      // as any process may send it
        for (int i = 0; i < 2000; ++i) ::usleep(10'000);  // the watcher thread ends the process first
      },
      testing::ExitedWithCode(3), "exit request after 3 library calls; a handler found: 0");
}

// The watcher's thread is the one that runs the callback, and stop() ends it: nothing of ours is left running.
TEST(ExitSignalsDeathTest, TheWatcherPassesSignalsOnUntilItIsStoppedAndJoined) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::atomic<int> calls{0};
        static std::atomic<bool> on_caller{false};
        const auto caller = std::this_thread::get_id();
        shell::install_exit_signal_handler([caller] {
          on_caller = std::this_thread::get_id() == caller;
          calls.fetch_add(1);
        });
        ::kill(::getpid(), SIGTERM);
        for (int i = 0; i < 20'000 && calls.load() == 0; ++i) ::usleep(1000);
        shell::ExitSignalWatcher::instance().stop();
        shell::ExitSignalWatcher::instance().stop();  // a second stop finds nothing to join
        std::fprintf(stderr, "stopped after %d call(s), on the caller's thread: %d\n", calls.load(),
                     on_caller.load() ? 1 : 0);
        std::_Exit(5);
      },
      testing::ExitedWithCode(5), "stopped after 1 call\\(s\\), on the caller's thread: 0");
}

}  // namespace
