#pragma once
// The single-instance guard: the application id as a name on the session bus.
// GIO only, so a second launch hands its words over without loading the
// toolkit.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shell {

inline constexpr const char* kInstancePath = "/com/quorvane/SingleInstance";
inline constexpr const char* kInstanceInterface = "com.quorvane.SingleInstance";

class SingleInstance {
 public:
  // A line for the second launch to print; given at most once, from any
  // thread. The launch gets an empty answer when the last copy goes unused.
  using Reply = std::function<void(const std::string& line)>;
  // Words of a second launch (program path first), its working directory and
  // its answer; called on the main loop.
  using Receiver = std::function<void(std::vector<std::string> words, std::string cwd, Reply reply)>;

  SingleInstance();
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Claims `app_id`. The first holder gets true and answers second launches
  // from now on; when another process holds it, `words` and the working
  // directory are handed to it and the result is false: the caller exits.
  // Without a session bus it returns true.
  bool claim(const std::string& app_id, const std::vector<std::string>& words);
  // After a hand-over: the line the running instance answered, often empty.
  const std::string& answer() const;

  // Second launches that came before a receiver was set are delivered to it
  // first, in order.
  void set_receiver(Receiver receiver);

  // Waits until the answers to second launches have left, for a process about
  // to end: the launch that asked it to quit gets its answer first.
  void flush_answers();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
