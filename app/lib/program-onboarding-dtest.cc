// The real program's first starts on a fresh HOME under Xvfb. The first start
// opens the onboarding, whose microphone step hears an ALSA capture device fed
// with a tone; quitting there leaves the onboarding to do. The next start
// opens it again and goes through every step: the models step shows the
// generated models as installed, a dictation from a test file reaches the
// wizard's own field, and the finish writes the settings and the
// start-at-login entry. A start on a desktop with a real ibus-daemon walks
// the same steps: there the practice field is the dictation's target too.
// Pictures of every step stay in build/ui-screenshots to be looked at.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/window-pictures-test-support.h"
#include "ime/testing/desktop.h"
#include "tests/support/alsa-fifo-device.h"
#include "tests/support/desktop-session.h"
#include "tests/support/quorvane-program.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::FifoWriter;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;
using namespace lib::testing;

constexpr const char* kTitle = "Welcome to Quorvane";

// Places in the 480 x 720 window.
struct Point {
  int x, y;
};
constexpr Point kPrimary{406, 686};
constexpr Point kSkipAndFinish{296, 686};
constexpr Point kStartStop{73, 322};
// Where the pointer rests between clicks: no hover state in the pictures.
constexpr Point kAside{240, 600};

struct Box {
  int x0, y0, x1, y1;
};
constexpr Box kMeter{150, 222, 330, 262};
constexpr Box kTryField{32, 176, 448, 288};
// The try step below its field: the Start button and the two switches.
constexpr Box kBelowTryField{32, 296, 448, 500};

// Shown windows with exactly this title; unlike find_window, does not wait.
bool shown(const std::string& title) {
  return !xdotool_output({"search", "--onlyvisible", "--name", "^" + title + "$"}).out.empty();
}

shell::Image crop(const shell::Image& image, Box box) {
  shell::Image out;
  if (image.width < box.x1 || image.height < box.y1) return out;
  out.width = box.x1 - box.x0;
  out.height = box.y1 - box.y0;
  for (int y = box.y0; y < box.y1; ++y) {
    auto row = image.rgba.begin() + (static_cast<std::ptrdiff_t>(y) * image.width + box.x0) * 4;
    out.rgba.insert(out.rgba.end(), row, row + out.width * 4);
  }
  return out;
}

bool near(Pixel a, Pixel b) {
  return std::abs(a.r - b.r) <= 16 && std::abs(a.g - b.g) <= 16 && std::abs(a.b - b.b) <= 16;
}

// Drawn beyond its background, as not_blank tells it, by at least `share`.
bool drawn(const shell::Image& image, Box box, double share) {
  shell::Image part = crop(image, box);
  return testing_support::not_blank(part.rgba, part.width, part.height, share);
}

// The ok notice under the level meter: a band of one colour, not the page's.
bool hears_you(const shell::Image& step1) {
  if (step1.width < 448 || step1.height < 340) return false;
  Pixel band = at(step1, 60, 300);
  if (near(band, at(step1, 8, 300))) return false;
  for (int x = 60; x < 420; ++x) {
    if (!near(at(step1, x, 300), band)) return false;
  }
  return true;
}

fs::path shot_file(const std::string& name) { return screenshots() / ("program-onboarding-" + name + ".png"); }

bool any(const shell::Image&) { return true; }

// The onboarding window of a start, by pictures and clicks. Failures carry
// the end of the program's log.
class OnboardingWindow {
 public:
  // Waits for the window to show and draw (a start on a busy machine takes
  // seconds before the page draws), then moves it from under the pill's spot
  // at the top of the screen: pictures are cut from the screen, and without
  // a compositor the pill's window is black where it is shown. Only the
  // window's top right corner stays under the pill.
  OnboardingWindow(const QuorvaneProgram& program, const TempDir& dir) : program_(program) {
    if (!testing_support::eventually([] { return shown(kTitle); }, 60s)) return;
    xid_ = find_window(kTitle);
    picture(dir / "first-frame.png", any);
    EXPECT_TRUE(xdotool({"windowmove", "--sync", xid_, "0", "80"}));
    Geometry geometry = window_geometry(xid_);
    EXPECT_EQ(geometry.width, 480);
    EXPECT_EQ(geometry.height, 720);
  }

  bool found() const { return !xid_.empty(); }

  // Settled, drawn pictures of the window until one passes `wanted`; the
  // last one stays in `file`.
  shell::Image picture(const fs::path& file, const std::function<bool(const shell::Image&)>& wanted,
                       std::chrono::seconds timeout = 60s) const {
    shell::Image shot = grab_window_until(xid_, file, wanted, timeout);
    if (testing_support::not_blank(shot.rgba, shot.width, shot.height) && wanted(shot)) return shot;
    ADD_FAILURE() << file.filename().string() << ": no such picture of the window in " << timeout.count() << " s\n"
                  << log_tail();
    return shot;
  }

  void click(Point point) const {
    Geometry window = window_geometry(xid_);
    auto move = [&](Point to) {
      return xdotool({"mousemove", "--sync", std::to_string(window.x + to.x), std::to_string(window.y + to.y)});
    };
    EXPECT_TRUE(move(point) && xdotool({"click", "1"}) && move(kAside));
  }

  // The picture after a click that shows another step.
  shell::Image next_step(Point button, const std::string& name, const shell::Image& before) const {
    click(button);
    return picture(shot_file(name), [&](const shell::Image& shot) { return changed_share(shot, before) > 0.02; });
  }

  std::string log_tail() const {
    std::string log = program_.log();
    std::size_t from = log.size();
    for (int lines = 0; lines < 40 && from > 0; ++lines) from = log.rfind('\n', from - 1);
    return log.substr(from == std::string::npos ? 0 : from);
  }

 private:
  const QuorvaneProgram& program_;
  std::string xid_;
};

std::string settings_file(const TempDir& dir) {
  return testing_support::read_file(dir / "config/quorvane/settings.json");
}

fs::path autostart_entry(const TempDir& dir) { return dir / "config/autostart/com.quorvane.app.desktop"; }

// GTK keeps the display it opened first, another test's desktop perhaps:
// pictures come from the display of this process's environment while this
// lives.
class DefaultDisplay {
 public:
  DefaultDisplay()
      : previous_(gdk_display_get_default()), display_(gdk_display_open(std::getenv("DISPLAY"))) {
    if (display_) gdk_display_manager_set_default_display(gdk_display_manager_get(), display_);
  }
  ~DefaultDisplay() {
    if (!display_) return;
    if (previous_) gdk_display_manager_set_default_display(gdk_display_manager_get(), previous_);
    gdk_display_close(display_);
  }
  DefaultDisplay(const DefaultDisplay&) = delete;
  DefaultDisplay& operator=(const DefaultDisplay&) = delete;
  bool opened() const { return display_ != nullptr; }

 private:
  GdkDisplay* previous_;
  GdkDisplay* display_;
};

// A start whose microphone hears the words "hello world" from a test file;
// silence after them keeps a dictation listening until Stop.
pid_t start_hearing_words(QuorvaneProgram& program, const TempDir& dir) {
  fs::path audio = testing_support::write_words(dir, {"hello", "world"}, 60.0);
  pid_t pid = program.start({}, {"QUORVANE_TEST_AUDIO=" + audio.string()});
  EXPECT_TRUE(program.wait_for_log("speech model parakeet-tdt-0.6b-v2-int8 loaded")) << program.log();
  return pid;
}

// From the first step to the finish: a practice dictation on step 4, which
// reaches the wizard's field and the history at once while the pill goes
// away, then the finish and a quit. `shots` prefixes the pictures' names.
void walk_from_microphone_to_finish(QuorvaneProgram& program, const TempDir& dir, pid_t pid,
                                    const std::string& shots) {
  auto shot = [&](const std::string& name) { return shot_file(shots + name); };
  std::optional<OnboardingWindow> window;
  window.emplace(program, dir);
  ASSERT_TRUE(window->found()) << "the start opened no onboarding window\n" << window->log_tail();
  shell::Image step = window->picture(shot("1-microphone-again"), any);
  // The models step lets the wizard go on: the chosen model is installed.
  step = window->next_step(kPrimary, shots + "2-model", step);
  step = window->next_step(kPrimary, shots + "3-typing", step);
  shell::Image try_it = window->next_step(kPrimary, shots + "4-try", step);

  window->click(kStartStop);
  ASSERT_TRUE(program.wait_for_log("\"hello\", \"world\"]", 30s)) << program.log();
  window->picture(shot("4-try-listening"), [&](const shell::Image& shot) {
    return changed_share(crop(shot, kBelowTryField), crop(try_it, kBelowTryField)) > 0.05;
  });
  window->click(kStartStop);
  EXPECT_TRUE(testing_support::eventually([&] { return !program.history().empty(); }, 30s)) << program.log();
  EXPECT_NE(program.history().find("\"text\":\"Hello world\""), std::string::npos) << program.history();
  EXPECT_NE(program.history().find("\"undelivered\":false"), std::string::npos) << program.history();
  // The words reached their field: the pill goes as after any typed dictation.
  EXPECT_TRUE(testing_support::eventually([] { return !shown("Quorvane"); }, 15s)) << "the pill stayed";
  // With the dictation over, the field still holds its words: an empty one
  // would show the placeholder again.
  shell::Image typed = window->picture(shot("4-try-typed"), [&](const shell::Image& shot) {
    return changed_share(crop(shot, kBelowTryField), crop(try_it, kBelowTryField)) < 0.01;
  });
  EXPECT_GT(changed_share(crop(typed, kTryField), crop(try_it, kTryField)), 0.02) << "the field shows no words";

  window->next_step(kPrimary, shots + "5-write-like-me", typed);
  window->click(kSkipAndFinish);
  EXPECT_TRUE(testing_support::eventually(
      [&] { return settings_file(dir).find("\"onboarding_done\": true") != std::string::npos; }, 10s))
      << settings_file(dir);
  EXPECT_TRUE(testing_support::eventually([] { return !shown(kTitle); }, 10s)) << "the onboarding window stayed";
  EXPECT_NE(settings_file(dir).find("\"launch_at_login\": true"), std::string::npos) << settings_file(dir);
  std::string exec = "Exec=" + (testing_support::binary_dir() / "quorvane").string() + " --autostart";
  EXPECT_NE(testing_support::read_file(autostart_entry(dir)).find(exec), std::string::npos) << exec;

  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_EQ(program.wait(pid, 15s), 0) << program.log();
}

TEST(ProgramOnboardingDesktopTest, FirstStartsWalkTheOnboardingFromMicrophoneToFinish) {
  testing_support::shared_desktop();
  testing_support::require_program("xdotool");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TempDir dir;
  fs::path fifo = dir / "capture.fifo";
  if (::mkfifo(fifo.c_str(), 0600) != 0) testing_support::skip("cannot create a FIFO for the test device");
  FifoWriter microphone(fifo);
  ASSERT_TRUE(microphone.ready());
  testing_support::write_file(dir / "asound.conf", testing_support::alsa_fifo_device("quorvane_test", fifo) +
                                                       "pcm.!default \"quorvane_test\"\n");
  QuorvaneProgram program(dir);

  // First start: the microphone test runs on the empty device, then hears
  // the tone.
  pid_t first = program.start({}, {"ALSA_CONFIG_PATH=" + (dir / "asound.conf").string()});
  ASSERT_TRUE(program.wait_for_log(" INFO  quorvane_lib: ready")) << program.log();
  std::optional<OnboardingWindow> window;
  window.emplace(program, dir);
  ASSERT_TRUE(window->found()) << "the first start opened no onboarding window\n" << window->log_tail();
  shell::Image silent = window->picture(shot_file("1-microphone-silent"), any);
  EXPECT_FALSE(hears_you(silent)) << "heard before any sound";
  EXPECT_FALSE(drawn(silent, kMeter, 0.1)) << "the meter moved before any sound";
  microphone.start_feeding(FifoWriter::Sound::Tone);
  shell::Image heard = window->picture(shot_file("1-microphone-heard"), hears_you);
  EXPECT_TRUE(drawn(heard, kMeter, 0.3)) << "the meter's bars stayed low";
  EXPECT_EQ(program.run({"quit"}), 0);
  ASSERT_EQ(program.wait(first, 15s), 0) << program.log();
  EXPECT_EQ(settings_file(dir).find("\"onboarding_done\": true"), std::string::npos) << settings_file(dir);
  EXPECT_FALSE(fs::exists(autostart_entry(dir)));

  // Second start: the onboarding again, from its first step.
  pid_t second = start_hearing_words(program, dir);
  walk_from_microphone_to_finish(program, dir, second, "");
}

// With IBus, as on most desktops, the program's own window holds no field
// that IBus knows: the practice dictation still ends as delivered.
TEST(ProgramOnboardingDesktopTest, WithIbusThePracticeDictationEndsAsDelivered) {
  ime::testing::Desktop desktop;
  testing_support::require_program("xdotool");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  DefaultDisplay pictures_from_this_desktop;
  ASSERT_TRUE(pictures_from_this_desktop.opened());
  TempDir dir;
  QuorvaneProgram program(dir);
  pid_t pid = start_hearing_words(program, dir);
  ASSERT_TRUE(program.wait_typing_ready()) << program.log();
  walk_from_microphone_to_finish(program, dir, pid, "ibus-");
}

// The maps that give a process a user namespace of its own with its uid and
// gid as they are: how a user other than root may mount in a namespace.
struct OwnUserNamespace {
  std::string uid_map = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1";
  std::string gid_map = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1";
};

bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Makes `folders` read-only for this process and its children alone: a
// mount namespace of its own (inside a user namespace unless root) with each
// folder bound read-only over itself. System calls only, for a forked child
// such as QuorvaneProgram::start's in_child. What the system refused, with
// errno set, or nullptr.
const char* make_read_only(const std::vector<fs::path>& folders, const OwnUserNamespace& user) {
  const bool root = ::geteuid() == 0;
  if (::unshare(CLONE_NEWNS | (root ? 0 : CLONE_NEWUSER)) != 0) {
    return root ? "a mount namespace"
                : "a user namespace (sysctl kernel.unprivileged_userns_clone=1; none inside a chroot)";
  }
  if (!root && !(write_text("/proc/self/setgroups", "deny") && write_text("/proc/self/uid_map", user.uid_map) &&
                 write_text("/proc/self/gid_map", user.gid_map))) {
    return "its uid and gid mapped in a user namespace";
  }
  // Else the folders' mounts could reach the system's own namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "/ to be a mount point, to keep its mounts private (in a chroot, bind its folder over itself first)";
  }
  for (const fs::path& folder : folders) {
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return "a folder bound over itself";
    if (::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return "a bound folder made read-only";
    }
  }
  return nullptr;
}

// Whether make_read_only works here, tried in a child: what it needs when it
// does not.
std::optional<std::string> read_only_unavailable(const std::vector<fs::path>& folders, const OwnUserNamespace& user) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return "a pipe to its probe";
  const pid_t probe = ::fork();
  if (probe == 0) {
    ::close(pipe[0]);
    const char* refused = make_read_only(folders, user);
    if (!refused && ::mkdir((folders.front() / "x").c_str(), 0700) != 0 && errno == EROFS) _exit(0);
    const int error = refused ? errno : 0;
    if (!refused) refused = "a write refused in a folder mounted read-only";
    if (::write(pipe[1], &error, sizeof error) == sizeof error) {
      [[maybe_unused]] const ssize_t written = ::write(pipe[1], refused, std::strlen(refused));
    }
    _exit(1);
  }
  ::close(pipe[1]);
  std::string report;
  char buffer[512];
  for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) > 0;) report.append(buffer, got);
  ::close(pipe[0]);
  int status = 0;
  if (::waitpid(probe, &status, 0) != probe) return "its probe to end";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  int error = 0;
  if (report.size() < sizeof error) return "its probe to report";
  std::memcpy(&error, report.data(), sizeof error);
  const std::string needs = report.substr(sizeof error);
  return error ? fmt::format("{} ({})", needs, std::strerror(error)) : needs;
}

// Pixels of the pill's picture near a colour of its style sheet, from row
// `top` down.
std::size_t pixels_near(const shell::Image& image, Pixel colour, int top = 0) {
  std::size_t count = 0;
  for (int y = top; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      Pixel p = at(image, x, y);
      count += std::abs(p.r - colour.r) + std::abs(p.g - colour.g) + std::abs(p.b - colour.b) < 48;
    }
  }
  return count;
}

constexpr Pixel kPillError{0xff, 0x9e, 0x92, 255};
constexpr Pixel kPillMuted{0xa7, 0xb3, 0xaf, 255};
// Below the short pill's main row, in the window (16 px above it): the tall
// pill's second row.
constexpr int kSecondRowTop = 16 + 36;
// The "done" view's check and the pill's accent.
constexpr Pixel kPillCaret{0x62, 0xd2, 0xc0, 255};

// A read-only home lets the onboarding finish all the same: the wizard closes,
// the pill shows as an error what was not saved, in which folders and why,
// and the program runs on with its settings in memory.
TEST(ProgramOnboardingDesktopTest, WithAReadOnlyHomeTheFinishClosesTheWizardAndSaysWhy) {
  testing_support::shared_desktop();
  testing_support::require_program("xdotool");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TempDir dir;
  const std::vector<fs::path> read_only{dir / "config", dir / "data"};
  for (const fs::path& folder : read_only) fs::create_directories(folder);
  const OwnUserNamespace user;
  if (auto needs = read_only_unavailable(read_only, user)) {
    testing_support::skip("a read-only mount in a namespace of the test's own needs " + *needs);
  }

  fs::path audio = testing_support::write_words(dir, {"hello", "world"}, 60.0);
  QuorvaneProgram program(dir);
  // A home of the test's own: the pill names folders inside it as a user's.
  const pid_t pid = program.start({}, {"QUORVANE_TEST_AUDIO=" + audio.string(), "HOME=" + dir.path().string()}, [&] {
    if (make_read_only(read_only, user)) _exit(77);
  });
  ASSERT_TRUE(program.wait_for_log("speech model parakeet-tdt-0.6b-v2-int8 loaded")) << program.log();
  std::optional<OnboardingWindow> window;
  window.emplace(program, dir);
  ASSERT_TRUE(window->found()) << "the start opened no onboarding window\n" << window->log_tail();
  shell::Image step = window->picture(shot_file("read-only-1"), any);
  for (const char* name : {"read-only-2", "read-only-3", "read-only-4", "read-only-5"}) {
    step = window->next_step(kPrimary, name, step);
  }
  window->click(kSkipAndFinish);
  EXPECT_TRUE(testing_support::eventually([] { return !shown(kTitle); }, 15s))
      << "the onboarding window stayed\n" << window->log_tail();
  for (const char* line : {"onboarding: settings not saved in {}/config/quorvane: Read-only file system",
                           "onboarding: history not saved in {}/data/quorvane: Read-only file system"}) {
    EXPECT_TRUE(program.wait_for_log(fmt::format(fmt::runtime(line), dir.path().string()), 10s)) << program.log();
  }
  EXPECT_FALSE(fs::exists(dir / "config/quorvane/settings.json"));

  // The pill as the screen shows it, until it says the failure: in the
  // error's colour, with no check of the "done" view, the second folder on
  // a row of its own. It fades in and grows to its second row, and a loaded
  // machine may show any frame between for long: each of them has fewer
  // such pixels than the pill has once there.
  const fs::path pill_file = shot_file("read-only-pill");
  std::size_t error = 0, caret = 0, second_row = 0;
  EXPECT_TRUE(testing_support::eventually(
      [&] {
        // Not find_window: a pill that went already is never waited for.
        const std::string found = xdotool_output({"search", "--onlyvisible", "--name", "^Quorvane$"}).out;
        const std::string xid = found.substr(0, found.find('\n'));
        if (xid.empty()) return false;
        // The last picture with the error stays, not one of the pill's leave.
        const shell::Image pill = grab_once(xid, dir / "pill.png");
        if (pixels_near(pill, kPillError) <= 200) return false;
        save_png(pill, pill_file);
        error = pixels_near(pill, kPillError);
        caret = pixels_near(pill, kPillCaret);
        second_row = pixels_near(pill, kPillMuted, kSecondRowTop);
        return caret < 10 && second_row > 100;
      },
      20s))
      << "not an error on two rows: " << error << " pixels in the error's colour (over 200), " << caret
      << " in the done view's check (under 10), " << second_row << " muted ones on the second row (over 100); see "
      << pill_file << "\n" << window->log_tail();

  // The program runs on: a dictation starts and stops as after any finish.
  EXPECT_EQ(program.run({"toggle"}), 0);
  EXPECT_TRUE(program.wait_for_log("dictation started (session ", 20s)) << program.log();
  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_EQ(program.wait(pid, 20s), 0) << program.log();
}

}  // namespace
