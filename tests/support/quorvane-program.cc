/*
 * Launches the program as child processes and follows them through the files they write. start()
 * forks, redirects the standard streams to files numbered by launch, and records the pid; wait()
 * polls for the exit, and the log methods reread the log file until a text shows up. A test
 * usually notes the log's size, acts, and passes that size as `from`, so that older lines do not
 * match. The free functions at the end prepare the settings and the audio that a launch reads.
 */
#include "tests/support/quorvane-program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/support/test-audio.h"

namespace testing_support {

QuorvaneProgram::~QuorvaneProgram() {
  for (pid_t pid : pids_) {
    // Only a child that is still running gives 0. One that wait() has already reaped gives -1, so
    // its pid, which the system may have handed out again, is not signalled.
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
}

std::vector<std::string> QuorvaneProgram::environment() const {
  return {
      "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
      "XDG_DATA_HOME=" + (dir_ / "data").string(),
      "XDG_STATE_HOME=" + (dir_ / "state").string(),
      "QUORVANE_MODELS_DIR=" + test_models_dir().string(),
      "QUORVANE_NO_SHORTCUT=1",
      "QUORVANE_LOG=trace",
  };
}

std::filesystem::path QuorvaneProgram::launch_file(std::size_t launch, std::string_view stream) const {
  return dir_ / (std::string(stream) + "-" + std::to_string(launch) + ".txt");
}

pid_t QuorvaneProgram::start(const std::vector<std::string>& words, const std::vector<std::string>& extra_env,
                             const std::function<void()>& in_child) {
  std::string program = program_.string();
  // The number of launches so far names the files, so the first launch writes stdout-0.txt.
  // launch_text() finds them again by the pid's place in pids_, so entries must never be removed
  // or reordered.
  std::string out = launch_file(pids_.size(), "stdout").string();
  std::string err = launch_file(pids_.size(), "stderr").string();
  std::vector<std::string> env = environment();
  // The extra entries come last, and putenv replaces an earlier value, so a test can override any
  // of the defaults.
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  pid_t pid = fork();
  if (pid == 0) {
    // A job of its own, as a shell starts it: a test can signal the group.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // putenv keeps the pointer and does not copy. The strings live on because the child never
    // leaves this function.
    for (std::string& entry : env) putenv(entry.data());
    int null = open("/dev/null", O_RDWR);
    int output = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int file = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, 0);
    dup2(output, 1);
    dup2(file, 2);
    std::vector<char*> argv{program.data()};
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    // Runs after the redirection, so whatever it prints lands in this launch's files.
    if (in_child) in_child();
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test program, which would otherwise run or be written twice.
    _exit(127);
  }
  pids_.push_back(pid);
  return pid;
}

// A program ended by a signal gives 128 plus its number, so SIGKILL gives 137. After a timeout the
// program keeps running until the destructor kills it. Wait for a pid only once: when it has been
// reaped, a second call runs to its time limit and returns -1.
int QuorvaneProgram::wait(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

int QuorvaneProgram::run(const std::vector<std::string>& words, std::chrono::milliseconds timeout) {
  return wait(start(words), timeout);
}

std::string QuorvaneProgram::launch_text(pid_t pid, std::string_view stream) const {
  auto at = std::find(pids_.begin(), pids_.end(), pid);
  return at == pids_.end() ? std::string() : read_file(launch_file(at - pids_.begin(), stream));
}

std::string QuorvaneProgram::errors(pid_t pid) const { return launch_text(pid, "stderr"); }

std::string QuorvaneProgram::output(pid_t pid) const { return launch_text(pid, "stdout"); }

std::string QuorvaneProgram::log() const { return read_file(dir_ / "state/quorvane/quorvane.log"); }

// The match must start at or after `from`, but the whole line is returned, so it can begin before
// that byte. A last line without a newline is returned up to the end of the log.
std::string QuorvaneProgram::logged_line(std::string_view text, std::size_t from) const {
  const std::string lines = log();
  const std::size_t at = lines.find(text, from);
  if (at == std::string::npos) return {};
  const std::size_t newline = lines.rfind('\n', at);
  const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
  return lines.substr(begin, lines.find('\n', at) - begin);
}

std::optional<std::chrono::system_clock::time_point> QuorvaneProgram::logged_at(std::string_view text,
                                                                               std::size_t from) const {
  const std::string line = logged_line(text, from);
  int hour = 0, minute = 0, second = 0, milli = 0;
  if (std::sscanf(line.c_str(), "%d:%d:%d.%d", &hour, &minute, &second, &milli) != 4) return std::nullopt;
  using namespace std::chrono;
  // The log gives no date, so today's is assumed. A line stamped 23:59:58 and read at 00:00:10
  // would then lie almost a day ahead; anything over 12 hours ahead is moved back a day.
  const auto now = system_clock::now();
  auto stamp = floor<days>(now) + hours(hour) + minutes(minute) + seconds(second) + milliseconds(milli);
  // A line stamped before midnight, read after it.
  if (stamp > now + hours(12)) stamp -= days(1);
  return stamp;
}

bool QuorvaneProgram::wait_for_log(std::string_view text, std::chrono::milliseconds timeout, std::size_t from) const {
  return wait_for_any_line({text}, timeout, from);
}

// True as soon as one of the texts appears, whichever it is. The log is read afresh every 10 ms,
// so lines written before the call count if they lie after `from`.
bool QuorvaneProgram::wait_for_any_line(std::initializer_list<std::string_view> texts,
                                        std::chrono::milliseconds timeout, std::size_t from) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string lines = log();
    for (std::string_view text : texts) {
      if (lines.find(text, from) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool QuorvaneProgram::wait_until_heard(std::string_view last_word, std::size_t from) const {
  // A window's decode lists its words bare; the utterance's last decode, which
  // a loaded machine may reach before any window ends with the word, quotes them.
  const std::string in_window = std::string(last_word) + "] -> commit";
  // For the last word "code" the two forms are code] -> commit and "code"] -> commit. Neither
  // contains the other, because the closing quote stands before the bracket, so both are looked
  // for.
  const std::string at_end = "\"" + std::string(last_word) + "\"] -> commit";
  return wait_for_any_line({in_window, at_end}, std::chrono::seconds(60), from);
}

bool QuorvaneProgram::wait_typing_ready(std::size_t from) const {
  return wait_for_log("typing ready", std::chrono::seconds(120), from);
}

// All three searches start at the same byte, so the lines may appear in the log in any order. The
// limits add up: a start that never gets ready can take up to four minutes to fail.
bool QuorvaneProgram::ready_to_type(std::size_t from) const {
  return wait_for_log(" INFO  quorvane_lib: ready", std::chrono::seconds(60), from) && wait_typing_ready(from) &&
         wait_for_log("loaded in", std::chrono::seconds(60), from);
}

std::string QuorvaneProgram::history() const { return read_file(dir_ / "data/quorvane/history.jsonl"); }

void write_settings(const TempDir& dir, const std::string& json) {
  std::filesystem::create_directories(dir / "config/quorvane");
  write_file(dir / "config/quorvane/settings.json", json);
}

// silence_after is in seconds. A later call in the same folder writes to the same words.wav, so
// use one folder for each recording that must last.
std::filesystem::path write_words(const TempDir& dir, std::initializer_list<std::string_view> words,
                                  double silence_after) {
  auto audio = tone_words(words);
  append(audio.samples, silence(silence_after));
  write_wav(dir / "words.wav", audio.samples);
  return dir / "words.wav";
}

std::filesystem::path prepare_dictation(const TempDir& dir, std::initializer_list<std::string_view> words) {
  write_settings(dir, R"({"onboarding_done": true})");
  return write_words(dir, words);
}

}  // namespace testing_support
