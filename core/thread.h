#pragma once
// Named threads. Linux keeps 15 bytes of a thread name: longer names are cut.
#include <functional>
#include <string>
#include <thread>

#include "core/result.h"

namespace core::thread {

// Starts a thread with the given name; the error is the system's text when the
// thread cannot be created.
Result<std::thread, std::string> spawn(std::string name, std::function<void()> body);

// Starts a thread with the given name and lets it run on its
// own; the error is the system's text when the thread cannot be created (a
// task limit reached, no memory for its stack).
Result<void, std::string> detach(std::string name, std::function<void()> body);

// Names the calling thread.
void set_current_name(const std::string& name);

}  // namespace core::thread
