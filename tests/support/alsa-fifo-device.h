#pragma once
// A capture device for ALSA made of a FIFO: ALSA's file plugin reads raw
// 48 kHz stereo S16 frames from the FIFO the test fills, over a null slave.
// The FIFO also paces the device: once it is empty the device waits for more,
// like a microphone waits for sound.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

inline constexpr std::uint32_t kFifoDeviceRate = 48000;

// The asound.conf entry of the device `name` that reads `fifo`.
std::string alsa_fifo_device(std::string_view name, const std::filesystem::path& fifo);

// Writes into the FIFO without ever blocking. A feeder can keep adding sound
// at about real time: silence lets a stream that waits on the FIFO see that
// it is being closed, a steady tone is a voice that the level meter hears.
class FifoWriter {
 public:
  enum class Sound { Silence, Tone };

  explicit FifoWriter(const std::filesystem::path& path);
  ~FifoWriter();
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

  // Open, and the FIFO holds 1 MiB.
  bool ready() const { return fd_ >= 0 && big_enough_; }
  // Interleaved stereo frames.
  bool write_all(const std::vector<std::int16_t>& samples);
  void start_feeding(Sound sound);
  void stop_feeding();

 private:
  int fd_ = -1;
  bool big_enough_ = false;
  std::atomic<bool> done_{false};
  std::thread feeder_;
};

}  // namespace testing_support
