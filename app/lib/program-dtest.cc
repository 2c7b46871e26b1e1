// The real program on a private desktop: single instance, second launches,
// a dictation from a test WAV file with the generated models, quit.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/desktop-session.h"
#include "tests/support/quorvane-program.h"
#include "tests/support/test-audio.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;
using testing_support::write_settings;

// One process stays up as the running instance, and each later run() is a separate launch that
// hands over its word and exits. The test follows the effect through the shared log and the
// history file, so each step waits for the log line of the one before it.
TEST(ProgramDesktopTest, ToggleAndStopFromSecondLaunchesDriveADictation) {
  testing_support::shared_desktop();
  TempDir dir;
  write_settings(dir, R"({"onboarding_done": true})");
  auto audio = testing_support::tone_words({"hello", "world"});
  // A second of silence after the words, so the recogniser settles first.
  testing_support::append(audio.samples, testing_support::silence(1.0));
  testing_support::write_wav(dir / "words.wav", audio.samples);

  QuorvaneProgram program(dir);
  pid_t first = program.start({}, {"QUORVANE_TEST_AUDIO=" + (dir / "words.wav").string()});
  ASSERT_TRUE(program.wait_for_log(" INFO  quorvane_lib: ready")) << program.log();
  // The ready line alone is not enough here: waiting for the model as well keeps its loading time
  // out of the dictation that the toggle starts.
  ASSERT_TRUE(program.wait_for_log("speech model parakeet-tdt-0.6b-v2-int8 loaded")) << program.log();

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(program.run({"toggle"}), 0);
  // The time covers the whole second launch, from its start to its exit, while the dictation it
  // asked for goes on in the first process.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_TRUE(program.wait_for_log("second instance: [\"" + (testing_support::binary_dir() / "quorvane").string() +
                                   "\", \"toggle\"]"))
      << program.log();
  ASSERT_TRUE(program.wait_for_log("dictation started (session 1")) << program.log();
  // Stop is sent only once the last word has been heard; an earlier stop could cut it off, and the
  // exact text expected below would not match.
  ASSERT_TRUE(program.wait_until_heard("world")) << program.log();
  EXPECT_EQ(program.run({"stop"}), 0);
  ASSERT_TRUE(program.wait_for_log("action: Stop")) << program.log();

  // The Stop line tells only that the action arrived, so the entry is polled for every 50 ms.
  // After 30 s the loop just ends, and the check for an empty history reports the failure.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (program.history().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  std::string history = program.history();
  ASSERT_FALSE(history.empty()) << program.log();
  EXPECT_NE(history.find("\"text\":\"Hello world\""), std::string::npos) << history;
  // Without the input method the words stay in the pill: the pill is the field.
  EXPECT_NE(history.find("\"target_client\":\"Quorvane overlay\""), std::string::npos) << history;
  // The history event goes out after the entry is written.
  EXPECT_TRUE(program.wait_for_log("event quorvane://history to ")) << program.log();
  // One snapshot serves both searches without waiting, as the state events and the pill's placing
  // belong to a dictation that has already ended.
  std::string log = program.log();
  EXPECT_NE(log.find("event quorvane://state to "), std::string::npos);
  EXPECT_NE(log.find("overlay: at "), std::string::npos) << "the pill was never shown";

  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_EQ(program.wait(first, 15s), 0) << program.log();
  EXPECT_NE(program.log().find(" INFO  quorvane_lib: quit"), std::string::npos);
}

TEST(ProgramDesktopTest, SecondLaunchesWithoutAWordOrWithBadWords) {
  testing_support::shared_desktop();
  TempDir dir;
  write_settings(dir, R"({"onboarding_done": true})");
  QuorvaneProgram program(dir);

  // Quit with nothing running starts nothing.
  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_NE(program.log().find("quit: Quorvane was not running"), std::string::npos) << program.log();
  // This looks through the whole log, so it has to come before the first real start, which writes
  // its own ready line.
  EXPECT_EQ(program.log().find("ready"), std::string::npos);

  pid_t first = program.start({"--autostart"});
  ASSERT_TRUE(program.wait_for_log(" INFO  quorvane_lib: ready")) << program.log();
  // Counts the start lines in the log so far. The text searched for carries the version that
  // log_start_line prints, so it changes with kVersion.
  auto start_lines = [&] {
    std::string log = program.log();
    std::size_t n = 0;
    for (std::size_t at = log.find("Quorvane 0.1.9 starting"); at != std::string::npos;
         at = log.find("Quorvane 0.1.9 starting", at + 1)) {
      ++n;
    }
    return n;
  };
  // Taken once the first instance is ready: the later comparison looks for growth, not for a fixed
  // number.
  const std::size_t started = start_lines();
  // A plain second start says where its window comes from; a command says nothing.
  pid_t plain = program.start({});
  EXPECT_EQ(program.wait(plain, 20s), 0);
  ASSERT_TRUE(program.wait_for_log("action: Open")) << program.log();
  EXPECT_EQ(program.log().find("action Open failed"), std::string::npos) << program.log();
  EXPECT_EQ(program.errors(plain), "quorvane: Quorvane is already running; showing its settings\n");
  pid_t stop = program.start({"stop"});
  EXPECT_EQ(program.wait(stop, 20s), 0);
  ASSERT_TRUE(program.wait_for_log("action: Stop")) << program.log();
  EXPECT_EQ(program.errors(stop), "");
  EXPECT_EQ(start_lines(), started) << "only the running instance logs its start\n" << program.log();
  // Help, version and unknown words never leave a second process...
  EXPECT_EQ(program.run({"--help"}), 0);
  EXPECT_EQ(program.run({"--version"}), 0);
  EXPECT_EQ(program.run({"bogus"}), 2);
  // The launches turned these words down themselves, with status 2 for the unknown one, and handed
  // nothing over. This must be checked before the bus calls below, which put that very text in the
  // log.
  EXPECT_EQ(program.log().find("bad arguments"), std::string::npos) << program.log();
  // ...but words handed over on the bus by anyone are checked again.
  for (const char* words : {"['quorvane', '--help']", "['quorvane', '--version']"}) {
    // Calling the bus method directly skips the check a launch makes on its own words. The array's
    // single quotes sit inside double quotes so that the shell passes them on unchanged.
    std::string command = std::string("gdbus call --session --dest com.quorvane.app --object-path "
                                      "/com/quorvane/SingleInstance --method com.quorvane.SingleInstance.Activate \"") +
                          words + "\" / >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
  // The two refusals read differently: --help is logged as None, --version with the word itself.
  EXPECT_TRUE(program.wait_for_log("second instance: bad arguments None")) << program.log();
  EXPECT_TRUE(program.wait_for_log("second instance: bad arguments Some(\"--version\")")) << program.log();
  // A wait that returns -1 means the process is still running when the 200 ms are over.
  EXPECT_EQ(program.wait(first, 200ms), -1) << "bad words never end the running instance";

  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_EQ(program.wait(first, 15s), 0);
}

TEST(ProgramDesktopTest, FirstStartOpensTheOnboardingThenRunsTheWord) {
  testing_support::shared_desktop();
  testing_support::require_program("xdotool");
  TempDir dir;
  // Unlike the other tests' settings, these leave out onboarding_done, which makes this a new
  // user's start.
  write_settings(dir, R"({"launch_at_login": true})");
  QuorvaneProgram program(dir);
  pid_t first = program.start({"toggle"});
  ASSERT_TRUE(program.wait_for_log(" INFO  quorvane_lib: ready")) << program.log();
  std::string log = program.log();
  // Both positions come from the same snapshot. A missing action line would give npos, which is
  // larger than any position, so the comparison fails then too.
  EXPECT_LT(log.find("action: Toggle"), log.find(" INFO  quorvane_lib: ready")) << log;
  EXPECT_TRUE(fs::exists(dir / "config/autostart/com.quorvane.app.desktop")) << "start at login follows the setting";
  // The search exits with a failure status when no window matches, and the anchors demand the
  // whole title.
  EXPECT_EQ(std::system("xdotool search --name '^Welcome to Quorvane$' >/dev/null"), 0) << "no onboarding window";
  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_EQ(program.wait(first, 15s), 0);
}

}  // namespace
