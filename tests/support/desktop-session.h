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

class BackgroundProcess;

// A dbus-daemon of the test's own, ended at destruction. With no services it
// starts nothing on demand, so a stand-in can own a name that an installed
// service would otherwise take.
class PrivateBus {
 public:
  enum class Services { Installed, None };
  explicit PrivateBus(Services services = Services::Installed);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  pid_t pid() const;

 private:
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> daemon_;
  std::string address_;
};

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
  const std::string& bus_address() const { return bus_->address(); }

 private:
  TempDir home_;
  std::string display_;
  std::unique_ptr<BackgroundProcess> xvfb_;
  std::unique_ptr<PrivateBus> bus_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

DesktopSession& shared_desktop();

// The keyboard's auto-repeat on the display as `xset q` reports it: its
// delay and rate, or what went wrong.
std::string keyboard_repeat();

// A program in its own process group, ended at destruction; it never
// outlives the test. With `announce_fd`, the first line the program writes
// to that descriptor is kept (a display number, a bus address).
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv, int announce_fd = -1);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Empty when the program wrote no line within 20 s.
  const std::string& announced() const { return announced_; }

 private:
  pid_t pid_ = -1;
  std::string announced_;
};

}  // namespace testing_support
