/*
 * Starts the programs a test desktop needs and ties their lives to C++ objects. BackgroundProcess
 * forks a program and can wait for one line on a chosen descriptor; PrivateBus learns its address
 * that way, and DesktopSession its display number. DesktopSession sets the environment step by
 * step, because each program inherits what was set before it started. Teardown relies on member
 * order: later members go first, so the daemons stop before their temporary folders are removed.
 */
#include "tests/support/desktop-session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace testing_support {
namespace {

// Reads one line from fd within the deadline.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    // The wait is at least 1 ms, since a negative timeout would make poll block without end.
    // Timeouts and interrupted polls go back to the deadline check.
    if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char c;
    ssize_t n = read(fd, &c, 1);
    // End of file or an error returns what has arrived so far, as does the deadline.
    if (n <= 0) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// Returns the child's pid, or -1 when fork fails. The death signal set below follows the thread
// that forked, so call this from a thread that lasts as long as the program is needed.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int out_target) {
  pid_t pid = fork();
  if (pid == 0) {
    // A group of its own lets stop reach the program's children as well.
    setpgid(0, 0);
    // Never outlive the test, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    if (!getenv("QUORVANE_TEST_VERBOSE")) dup2(null, 2);
    // This comes after the /dev/null redirections so that out_target may also be 1 or 2.
    if (out_fd >= 0) dup2(out_fd, out_target);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // A failed exec must not return into the test's code; _exit also skips the exit handlers and
    // stdio buffers copied from the parent.
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  // After a failed fork the pid is -1, and kill(-1) would signal every process the user may
  // signal.
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  // The group may not exist yet if the child has not reached setpgid, so the pid is signalled
  // directly too.
  kill(pid, SIGTERM);
  // 100 polls of 20 ms give the program about 2 s to exit before SIGKILL; waitpid also reaps it,
  // leaving no zombie.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(20000);
  }
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, int announce_fd) {
  if (announce_fd < 0) {
    pid_ = spawn(argv, -1, -1);
    return;
  }
  int announce[2];
  if (pipe(announce) != 0) throw std::runtime_error("pipe");
  pid_ = spawn(argv, announce[1], announce_fd);
  // With the parent's write end closed, a program that dies early gives end of file at once
  // instead of a 20 s wait.
  close(announce[1]);
  announced_ = read_line(announce[0], std::chrono::seconds(20));
  close(announce[0]);
}

BackgroundProcess::~BackgroundProcess() { stop(pid_); }

PrivateBus::PrivateBus(Services services) {
  require_program("dbus-daemon");
  std::vector<std::string> argv{"dbus-daemon", "--nofork", "--nopidfile", "--print-address=3"};
  if (services == Services::Installed) {
    argv.push_back("--session");
  } else {
    // This configuration names no service directories, so the daemon has nothing to start on
    // demand. The socket lies in the temporary folder.
    write_file(dir_ / "bus.conf", "<busconfig><type>session</type><listen>unix:dir=" + dir_.path().string() +
                                      "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                      "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
    argv.push_back("--config-file=" + (dir_ / "bus.conf").string());
  }
  // The 3 must match the descriptor in --print-address.
  daemon_ = std::make_unique<BackgroundProcess>(argv, 3);
  address_ = daemon_->announced();
  if (address_.empty()) skip("dbus-daemon did not start");
}

PrivateBus::~PrivateBus() = default;

pid_t PrivateBus::pid() const { return daemon_->pid(); }

DesktopSession::DesktopSession() {
  require_program("Xvfb");
  auto set = [&](const char* name, const std::string& value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
  };
  const auto& home = home_.path();
  for (const char* dir : {".config", ".local/share", ".local/state", ".cache", "runtime"}) {
    std::filesystem::create_directories(home / dir);
  }
  // The XDG rules require a runtime folder that only its owner can access.
  chmod((home / "runtime").c_str(), 0700);
  set("HOME", home.string());
  set("XDG_CONFIG_HOME", (home / ".config").string());
  set("XDG_DATA_HOME", (home / ".local/share").string());
  set("XDG_STATE_HOME", (home / ".local/state").string());
  set("XDG_CACHE_HOME", (home / ".cache").string());
  set("XDG_RUNTIME_DIR", (home / "runtime").string());
  env_.push_back(std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", nullptr));
  set("XDG_SESSION_TYPE", "x11");
  set("GDK_BACKEND", "x11");
  set("NO_AT_BRIDGE", "1");

  // With -displayfd Xvfb picks a free display number itself and writes it to descriptor 3, so
  // parallel tests do not collide; an announced 99 becomes ":99". The -noreset option keeps the
  // server from resetting when its last client leaves.
  xvfb_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
      3);
  if (xvfb_->announced().empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + xvfb_->announced();
  set("DISPLAY", display_);

  // The bus starts last so that services it launches inherit the private HOME and DISPLAY.
  bus_ = std::make_unique<PrivateBus>();
  set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
}

DesktopSession::~DesktopSession() = default;

DesktopSession& shared_desktop() {
  // The destructor never runs, so Xvfb and the bus end through the death signal set in spawn.
  static DesktopSession* session = new DesktopSession();  // lives until the process ends
  return *session;
}

std::string keyboard_repeat() {
  Captured report = run_captured({"xset", "q"}, current_environment());
  if (report.status != 0) return "xset q failed: " + report.err;
  auto at = report.out.find("auto repeat delay:");
  if (at == std::string::npos) return "no auto-repeat in: " + report.out;
  // Cuts from the label to the end of its line, which drops the indentation; without a newline the
  // count is still large enough to take the rest.
  return report.out.substr(at, report.out.find('\n', at) - at);
}

}  // namespace testing_support
