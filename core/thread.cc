/*
 * Starts threads that name themselves before running their body, and turns a failure to create one
 * into an error result instead of an exception.
 */
#include "core/thread.h"

#include <pthread.h>

#include <system_error>

namespace core::thread {

void set_current_name(const std::string& name) {
  // pthread_setname_np refuses a longer name outright, so it is cut first.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

Result<std::thread, std::string> spawn(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)] {
      set_current_name(name);
      body();
    });
  } catch (const std::system_error& e) {
    return err(std::string(e.code().message()));
  }
}

Result<void, std::string> detach(std::string name, std::function<void()> body) {
  auto thread = spawn(std::move(name), std::move(body));
  if (!thread.ok()) return err(std::move(thread).error());
  thread.value().detach();
  return {};
}

}  // namespace core::thread
