#pragma once
// Makes thread starts in a child process fail on demand, the way a task limit
// (RLIMIT_NPROC, a cgroup's pids.max, systemd's TasksMax) makes them fail:
// clone() answers EAGAIN, so std::thread throws "Resource temporarily
// unavailable". It works for root too, whom those limits spare: the child
// enters a seccomp filter that hands every thread start to this process,
// which lets it through or refuses it. New processes (fork) are not touched.
#include <atomic>
#include <thread>

namespace testing_support {

class ThreadGate {
 public:
  ThreadGate();
  ~ThreadGate();
  ThreadGate(const ThreadGate&) = delete;
  ThreadGate& operator=(const ThreadGate&) = delete;

  // In the child, after fork and before exec: enters the filter and hands
  // its listener to this process. Uses system calls only.
  void enter_in_child();
  // In this process after the fork: takes the listener and starts answering.
  // False when the child could not enter the filter.
  bool attach();
  // Without a child: from now on the calling thread and the threads it starts
  // hand their thread starts to this gate, which must outlive them all (with
  // the gate gone they fail for good). False when the filter was refused.
  bool enter_here();

  // From now on thread starts fail (close) or go through (open, the start).
  void close() { closed_ = true; }
  void open() { closed_ = false; }
  // Thread starts refused so far.
  int refused() const { return refused_; }

 private:
  void hand_over();
  void answer();

  int parent_end_ = -1;
  int child_end_ = -1;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
  std::atomic<int> refused_{0};
  std::thread answering_;
};

}  // namespace testing_support
