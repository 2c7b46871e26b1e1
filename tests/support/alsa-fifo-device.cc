#include "tests/support/alsa-fifo-device.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <numbers>

namespace testing_support {

std::string alsa_fifo_device(std::string_view name, const std::filesystem::path& fifo) {
  return "pcm." + std::string(name) + " {\n"
         "  type file\n"
         "  slave.pcm { type null }\n"
         "  file \"/dev/null\"\n"
         "  infile \"" + fifo.string() + "\"\n"
         "  hint { show on description \"Quorvane test input\" }\n"
         "}\n";
}

FifoWriter::FifoWriter(const std::filesystem::path& path) {
  // Read-write, so the FIFO has a writer before ALSA opens it and never
  // reports end of file.
  fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ >= 0) big_enough_ = ::fcntl(fd_, F_SETPIPE_SZ, 1 << 20) >= (1 << 20);
}

FifoWriter::~FifoWriter() {
  stop_feeding();
  if (fd_ >= 0) ::close(fd_);
}

bool FifoWriter::write_all(const std::vector<std::int16_t>& samples) {
  auto* bytes = reinterpret_cast<const char*>(samples.data());
  std::size_t left = samples.size() * sizeof(std::int16_t);
  while (left > 0) {
    ssize_t n = ::write(fd_, bytes, left);
    if (n <= 0) return false;
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void FifoWriter::start_feeding(Sound sound) {
  stop_feeding();
  done_ = false;
  feeder_ = std::thread([this, sound] {
    using namespace std::chrono_literals;
    // 10 ms a write: under the pipe's atomic size, so a full FIFO drops whole
    // frames and never shifts the channels. The clock, not the sleeps, sets
    // the pace, with 50 ms in hand so that a busy machine does not starve
    // the device.
    constexpr std::uint32_t kChunk = kFifoDeviceRate / 100;
    auto start = std::chrono::steady_clock::now() - 50ms;
    std::uint64_t frame = 0;
    std::vector<std::int16_t> chunk;
    while (!done_.load()) {
      auto due = static_cast<std::uint64_t>(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * kFifoDeviceRate);
      for (; frame + kChunk <= due; frame += kChunk) {
        chunk.assign(2 * kChunk, 0);
        for (std::uint32_t i = 0; sound == Sound::Tone && i < kChunk; ++i) {
          double t = static_cast<double>(frame + i) / kFifoDeviceRate;
          auto s = static_cast<std::int16_t>(std::lround(12000 * std::sin(2 * std::numbers::pi * 440 * t)));
          chunk[2 * i] = chunk[2 * i + 1] = s;
        }
        [[maybe_unused]] ssize_t n = ::write(fd_, chunk.data(), chunk.size() * sizeof(std::int16_t));
      }
      std::this_thread::sleep_for(5ms);
    }
  });
}

void FifoWriter::stop_feeding() {
  done_ = true;
  if (feeder_.joinable()) feeder_.join();
}

}  // namespace testing_support
