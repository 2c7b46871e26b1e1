// The input-method runtime: tasks on the loop thread, time limits, the
// worker, and what a stopping runtime does with tasks that still wait.
#include "ime/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>

#include "ime/process.h"

namespace ime {
namespace {

using namespace std::chrono_literals;
using async::Task;

std::shared_ptr<Runtime> make_runtime() {
  auto runtime = Runtime::start("quorvane-ime");
  EXPECT_TRUE(runtime.ok());
  return runtime.value();
}

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

Task<int> add_later(int a, int b) {
  co_await Runtime::current()->sleep(10ms);
  co_return a + b;
}

// The second call takes the first one's result: 1 + 2 = 3, then 3 + 4 = 7. Each step sleeps, so
// the outer task is resumed from the loop twice.
Task<int> nested() {
  int first = co_await add_later(1, 2);
  int second = co_await add_later(first, 4);
  co_return second;
}

TEST(Runtime, TasksRunOnTheNamedLoopThreadAndNest) {
  auto runtime = make_runtime();
  auto result = runtime->block_on(nested(), 2s);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 7);

  auto names = runtime->block_on([]() -> Task<std::string> {
    std::string loop = thread_name();
    std::string worker = co_await Runtime::current()->blocking([] { return thread_name(); });
    co_return loop + "/" + worker;
  }(), 2s);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, "quorvane-ime/quorvane-ime");
}

TEST(Runtime, TimeLimitsTakeTheFirstOfValueAndTimer) {
  auto runtime = make_runtime();
  auto outcome = runtime->block_on([]() -> Task<std::pair<bool, bool>> {
    Runtime* rt = Runtime::current();
    // The sum needs about 10 ms of its 1 s and arrives as 5; the 500 ms sleep loses to the 20 ms
    // timer and gives nothing.
    auto quick = co_await rt->with_timeout(rt->start_task(add_later(2, 3)), 1s);
    auto slow = co_await rt->with_timeout(rt->sleep(500ms), 20ms);
    co_return std::pair{quick.has_value() && *quick == 5, slow.has_value()};
  }(), 3s);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->first);
  EXPECT_FALSE(outcome->second);
}

TEST(Runtime, BlockOnGivesUpAtItsLimitAndDropsTheLateValue) {
  auto runtime = make_runtime();
  auto start = std::chrono::steady_clock::now();
  auto result = runtime->block_on([]() -> Task<int> {
    co_await Runtime::current()->sleep(400ms);
    co_return 1;
  }(), 50ms);
  EXPECT_FALSE(result);
  // The bound lies below the task's own 400 ms, so meeting it shows that block_on left at its
  // limit and did not wait for the task.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
  // The task still ends on its own.
  std::this_thread::sleep_for(500ms);
}

TEST(Runtime, StoppingDestroysWaitingTasksAndKillsTheirChildren) {
  auto runtime = make_runtime();
  // Lives in the coroutine frame, so its destructor tells when that frame is destroyed.
  struct Flag {
    std::atomic<bool>* destroyed;
    ~Flag() { *destroyed = true; }
  };
  std::atomic<bool> destroyed{false};
  auto [pid_tx, pid_rx] = core::make_channel<std::uint32_t>();
  // The flag and the sender are parameters, which the coroutine frame keeps. Captures would live
  // in the lambda object, which is gone after this statement while the task is still waiting.
  runtime->spawn([](std::atomic<bool>* flag, core::Sender<std::uint32_t> report) -> Task<void> {
    Flag guard{flag};
    process::Command command;
    command.argv = {"sleep", "30"};
    auto child = process::Child::spawn(command);
    report.send(child.value().pid());
    co_await child.value().wait();  // never comes: the runtime stops first
  }(&destroyed, pid_tx));
  auto pid = pid_rx.recv_timeout(2s);
  ASSERT_TRUE(pid);
  // Process id 0 would make the kill() below address the test's own process group, which exists,
  // so the check would mean nothing.
  ASSERT_NE(*pid, 0u);
  runtime->shutdown();
  EXPECT_TRUE(destroyed);
  // Killed, and reaped by GLib.
  auto deadline = std::chrono::steady_clock::now() + 3s;
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that is not
  // yet reaped still counts as existing, hence the polling.
  while (::kill(static_cast<pid_t>(*pid), 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(::kill(static_cast<pid_t>(*pid), 0), 0);
}

}  // namespace
}  // namespace ime
