#pragma once
// A private desktop for tests: a temporary HOME with its XDG folders, an Xvfb
// display and a session bus. The environment of the test process points at
// them while the object lives. Skips the test when Xvfb or dbus-daemon is absent.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/test-support.h"

namespace testing_support {

// GTK and WebKit keep their session-bus connection for the life of the
// process and end it when that bus goes away: tests that bring up GTK share
// one session per process through shared_desktop().
class DesktopSession {
 public:
  DesktopSession();
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  const std::filesystem::path& home() const { return home_.path(); }
  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }

 private:
  TempDir home_;
  std::string display_;
  std::string bus_address_;
  pid_t xvfb_pid_ = -1;
  pid_t bus_pid_ = -1;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

DesktopSession& shared_desktop();

// A program in its own process group, ended at destruction; it never
// outlives the test.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace testing_support
