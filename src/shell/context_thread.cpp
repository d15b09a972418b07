#include "shell/context_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace shell {

namespace {
struct Job {
  std::string name;
  std::function<void()> run;
  std::optional<std::string> failure;
};

void* thread_main(void* arg) {
  auto* job = static_cast<Job*>(arg);
  // Thread names are at most 15 bytes.
  pthread_setname_np(pthread_self(), job->name.substr(0, 15).c_str());
  try {
    job->run();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}
}  // namespace

std::expected<void, ThreadJoinError> run_joined_thread(const std::string& name, std::size_t stack_bytes,
                                                       std::function<void()> run) {
  Job job{name, std::move(run), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return std::unexpected(ThreadJoinError{
        JoinFailure::NotStarted, std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc)});
  pthread_join(thread, nullptr);
  if (job.failure) return std::unexpected(ThreadJoinError{JoinFailure::JobFailed, *job.failure});
  return {};
}

}  // namespace shell
