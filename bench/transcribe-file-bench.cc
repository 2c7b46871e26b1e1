// transcribe_file through the control socket of the real program, as an AI
// tool calls it, for files of every sample format at rates from 1 kHz to
// 96 kHz: the peak resident memory of a program started for the one call, and
// the call's time, and whether a dictation right after it is typed into a
// GTK field through IBus and recorded. A hum of 1 s every 10 s gives the
// voice detector and the recogniser their work. QUORVANE_BENCH_BASELINE names a second build's launcher (an
// older commit's build/quorvane), run on the same files right after;
// QUORVANE_BENCH_CGROUP a memory cgroup (a v1 folder) both programs run in.
// A program that is killed counts as such and is started again.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "app/mcp/bridge.h"
#include "app/mcp/program-dictation.h"
#include "bench/whole-process.h"
#include "tests/support/desktop-session.h"
#include "tests/support/quorvane-program.h"
#include "tests/support/test-audio.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;
using testing_support::WavFormat;

struct FileCase {
  const char* label;
  WavFormat format;
  int rate;
  int channels;
  std::uint64_t megabytes;  // of the whole file
};

const FileCase kFiles[] = {
    {"8-bit 1 kHz mono 20 MB", WavFormat::Pcm8, 1000, 1, 20},
    {"8-bit 1 kHz mono 50 MB", WavFormat::Pcm8, 1000, 1, 50},
    {"8-bit 8 kHz stereo 20 MB", WavFormat::Pcm8, 8000, 2, 20},
    {"16-bit 8 kHz mono 20 MB", WavFormat::Pcm16, 8000, 1, 20},
    {"16-bit 22.05 kHz stereo 20 MB", WavFormat::Pcm16, 22050, 2, 20},
    {"24-bit 44.1 kHz stereo 20 MB", WavFormat::Pcm24, 44100, 2, 20},
    {"32-bit 48 kHz mono 20 MB", WavFormat::Pcm32, 48000, 1, 20},
    {"float 96 kHz stereo 20 MB", WavFormat::Float32, 96000, 2, 20},
    {"16-bit 16 kHz mono 1 GiB", WavFormat::Pcm16, 16000, 1, 1024},
};

// The file: a 150 Hz hum for the first second of every ten, silence otherwise.
fs::path write_case(const fs::path& dir, const FileCase& c) {
  const fs::path path = dir / "file.wav";
  std::vector<float> hum(static_cast<std::size_t>(c.rate));
  for (std::size_t i = 0; i < hum.size(); ++i) {
    hum[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 150.0 * static_cast<double>(i) / c.rate));
  }
  testing_support::write_bursts_wav(path, {c.rate, c.channels, c.format, c.megabytes << 20, std::move(hum), 10});
  return path;
}

struct Call {
  bool ok = false;
  bool killed = false;
  double secs = 0;
  double peak_mib = 0;
  std::string error;
  std::string dictation_fault;  // of the dictation after the call; empty when it was typed and recorded
};

// One program started for the call, with "hello world" for a dictation
// right after it, quit after that.
Call transcribe(const fs::path& launcher, const fs::path& file) {
  TempDir dir;
  testing_support::write_settings(dir, R"({"onboarding_done": true, "mcp_enabled": true})");
  const fs::path words = testing_support::write_words(dir, {"hello", "world"}, 60.0);
  ime::testing::TestApp window({"a:0"});
  QuorvaneProgram program(dir, launcher);
  const char* cgroup = std::getenv("QUORVANE_BENCH_CGROUP");
  const std::string procs = cgroup ? std::string(cgroup) + "/cgroup.procs" : "";
  pid_t pid = program.start({}, {"QUORVANE_TEST_AUDIO=" + words.string()}, [&procs] {
    if (procs.empty()) return;
    int fd = open(procs.c_str(), O_WRONLY);
    if (fd >= 0) {
      char text[16];
      int n = snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
      (void)!write(fd, text, static_cast<std::size_t>(n));
      close(fd);
    }
  });
  Call call;
  if (!window.ready() || !program.ready_to_type() || !program.wait_for_log("mcp: AI tools can use Quorvane", 60s)) {
    call.error = "the program did not get ready to type and serve";
    return call;
  }
  const auto started = std::chrono::steady_clock::now();
  auto reply = mcp::call_app(mcp::Request{mcp::TranscribeParams{file.string()}});
  call.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  call.peak_mib = bench::peak_rss_mib(pid);
  call.ok = reply.ok();
  if (!reply.ok()) call.error = reply.error();
  // Killed by the memory limit: SIGKILL.
  if (!reply.ok()) call.killed = program.wait(pid, 5s) == 128 + SIGKILL;
  if (!call.killed) {
    call.dictation_fault = window.focus_window("a") ? mcp_testing::dictation_fault(window, program, pid, "a")
                                                    : "the window did not get the focus";
    program.run({"quit"});
    program.wait(pid, 15s);
  }
  return call;
}

void report(benchmark::State& state, const std::string& name, const Call& call) {
  state.counters[name + "_ok"] = call.ok ? 1 : 0;
  state.counters[name + "_killed"] = call.killed ? 1 : 0;
  state.counters[name + "_secs"] = call.secs;
  state.counters[name + "_peak_MiB"] = call.peak_mib;
  state.counters[name + "_dictation_after_ok"] = call.dictation_fault.empty() ? 1 : 0;
}

void BM_TranscribeFile(benchmark::State& state) {
  testing_support::shared_desktop();
  static ime::testing::Desktop ibus;
  const FileCase& c = kFiles[state.range(0)];
  TempDir files;
  const fs::path file = write_case(files.path(), c);
  const char* baseline = std::getenv("QUORVANE_BENCH_BASELINE");
  std::string label = c.label;
  for (auto _ : state) {
    Call now = transcribe(testing_support::binary_dir() / "quorvane", file);
    report(state, "program", now);
    if (!now.ok) label += "; program: " + now.error;
    if (!now.dictation_fault.empty()) label += "; dictation after: " + now.dictation_fault;
    if (baseline) {
      Call before = transcribe(baseline, file);
      report(state, "baseline", before);
      if (!before.ok) label += "; baseline: " + (before.killed ? std::string("killed") : before.error);
      if (!before.killed && !before.dictation_fault.empty()) label += "; baseline's dictation after: " + before.dictation_fault;
    }
    state.SetIterationTime(now.secs);
  }
  state.counters["audio_h"] = static_cast<double>((c.megabytes << 20) /
                                                  (static_cast<std::uint64_t>(c.channels) *
                                                   testing_support::wav_sample_bytes(c.format))) /
                              c.rate / 3600;
  state.SetLabel(label);
}
BENCHMARK(BM_TranscribeFile)
    ->DenseRange(0, static_cast<int>(std::size(kFiles)) - 1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
