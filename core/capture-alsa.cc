/*
 * Records from ALSA devices and hands interleaved samples to a callback on a reader thread. The
 * host yields devices that hold only a name, so each query or build opens the PCM afresh. A
 * configuration chosen by default_input_config can go back into build_input_stream, which
 * negotiates it with the hardware and gives the PCM to a stream; reading starts at play. Failures
 * up to that point return as text, later ones arrive through the error callback. Destroying the
 * stream wakes and joins the reader before the PCM closes.
 */
#include "core/capture-alsa.h"

#include <alsa/asoundlib.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/thread.h"

namespace core::audio {

namespace {

// The period we ask for; ALSA picks the nearest the device allows.
constexpr unsigned kPeriodMicros = 10000;
// Ten periods long: at 48 kHz about 4800 frames against periods of 480, so the reader can fall
// roughly 100 ms behind before the device overruns.
constexpr unsigned kBufferMicros = 100000;

// alsa-lib prints its own diagnostics to standard error; route them to our log.
extern "C" void alsa_error_handler(const char* file, int line, const char* function, int err,
                                   const char* format, ...) {
  (void)file;
  (void)line;
  (void)function;
  (void)err;
  // Longer messages are cut to 511 characters and the terminator.
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  log::debug(kLogTarget, "alsa: {}", text);
}

std::string alsa_text(int rc) { return snd_strerror(rc); }

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

// Non-blocking mode stays with the handle: reads on it return -EAGAIN when no data is ready, which
// read_loop relies on to reach its poll.
Result<Pcm, std::string> open_pcm(const std::string& name) {
  snd_pcm_t* raw = nullptr;
  int rc = snd_pcm_open(&raw, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (rc < 0) return err(fmt::format("cannot open `{}`: {}", name, alsa_text(rc)));
  return Pcm(raw);
}

// A capture PCM with its whole configuration space.
struct PcmSpace {
  Pcm pcm;
  HwParams params;
};

// The PCM is already owned when the later steps can fail, so an early return closes it. The
// parameters start out as everything the device allows, and the callers narrow them with each set
// call.
Result<PcmSpace, std::string> open_space(const std::string& name) {
  auto pcm = open_pcm(name);
  if (!pcm) return err(pcm.error());
  snd_pcm_hw_params_t* raw = nullptr;
  if (int rc = snd_pcm_hw_params_malloc(&raw); rc < 0) return err(alsa_text(rc));
  PcmSpace space{std::move(*pcm), HwParams(raw)};
  if (int rc = snd_pcm_hw_params_any(space.pcm.get(), raw); rc < 0) return err(alsa_text(rc));
  return space;
}

struct FormatPair {
  snd_pcm_format_t alsa;
  SampleFormat ours;
};
// The formats we capture, in the order we prefer them.
constexpr FormatPair kCaptureFormats[] = {
    {SND_PCM_FORMAT_S16, SampleFormat::I16},
    {SND_PCM_FORMAT_S32, SampleFormat::I32},
    {SND_PCM_FORMAT_FLOAT, SampleFormat::F32},
    {SND_PCM_FORMAT_U16, SampleFormat::U16},
};
// Formats we can name but not capture.
constexpr FormatPair kOtherFormats[] = {
    {SND_PCM_FORMAT_S8, SampleFormat::I8},        {SND_PCM_FORMAT_U8, SampleFormat::U8},
    {SND_PCM_FORMAT_S24, SampleFormat::I24},      {SND_PCM_FORMAT_S24_3LE, SampleFormat::I24},
    {SND_PCM_FORMAT_U24, SampleFormat::U24},      {SND_PCM_FORMAT_U24_3LE, SampleFormat::U24},
    {SND_PCM_FORMAT_U32, SampleFormat::U32},      {SND_PCM_FORMAT_FLOAT64, SampleFormat::F64},
    {SND_PCM_FORMAT_DSD_U8, SampleFormat::DsdU8}, {SND_PCM_FORMAT_DSD_U16_LE, SampleFormat::DsdU16},
    {SND_PCM_FORMAT_DSD_U32_LE, SampleFormat::DsdU32},
};

// Searches only the capturable formats. One from kOtherFormats gives UNKNOWN, which makes
// build_input_stream refuse it.
snd_pcm_format_t to_alsa(SampleFormat format) {
  for (const auto& pair : kCaptureFormats) {
    if (pair.ours == format) return pair.alsa;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

// Takes a negative errno as ALSA returns it, hence the sign change. Overruns and suspends are
// handled in recover before they get here.
StreamErrorKind kind_of(int rc) {
  switch (-rc) {
    case ENODEV:
    case ENXIO:
    case EIO:
    case EBADFD:
    case ESHUTDOWN:
    case ENOTTY: return StreamErrorKind::DeviceGone;
    case EBUSY: return StreamErrorKind::DeviceBusy;
    case EACCES:
    case EPERM: return StreamErrorKind::PermissionDenied;
    case ENOMEM: return StreamErrorKind::ResourceLimit;
    case EINVAL: return StreamErrorKind::InvalidArgument;
    case ENOSYS:
    case EOPNOTSUPP: return StreamErrorKind::Unsupported;
    default: return StreamErrorKind::Backend;
  }
}

// Owns the PCM and the wake descriptor. The reader thread keeps a pointer to this object and runs
// both callbacks, so the stream must not be destroyed from inside a callback: the thread would be
// joining itself.
class AlsaStream final : public InputStream {
 public:
  AlsaStream(Pcm pcm, StreamConfig config, snd_pcm_uframes_t period, int wake_fd, DataCallback data,
             ErrorCallback error)
      : pcm_(std::move(pcm)),
        config_(config),
        period_(period),
        wake_fd_(wake_fd),
        data_(std::move(data)),
        error_(std::move(error)) {}

  ~AlsaStream() override {
    // Both signals are needed. The flag stops a reader that is busy with data and does not reach
    // poll; the eventfd wakes one that sleeps there, which could otherwise take up to a second to
    // notice.
    stopping_.store(true);
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
    // The thread uses the PCM and the descriptor until it ends, so both are released after the
    // join. It is not joinable if play was not called or failed.
    if (reader_.joinable()) reader_.join();
    snd_pcm_drop(pcm_.get());
    ::close(wake_fd_);
  }

  // Capture starts before the thread does, so a device that refuses to start is reported to the
  // caller and not through the error callback.
  Result<void, std::string> play() override {
    if (int rc = snd_pcm_start(pcm_.get()); rc < 0) return err(fmt::format("cannot start capture: {}", alsa_text(rc)));
    auto reader = core::thread::spawn("alsa-capture", [this] { run(); });
    if (!reader) return err(reader.error());
    reader_ = std::move(*reader);
    return {};
  }

 private:
  void run() {
    switch (config_.format) {
      case SampleFormat::I16: read_loop<std::int16_t>(); break;
      case SampleFormat::I32: read_loop<std::int32_t>(); break;
      case SampleFormat::U16: read_loop<std::uint16_t>(); break;
      // build_input_stream admits only four formats, so what is left here is F32.
      default: read_loop<float>(); break;
    }
  }

  template <class T>
  void read_loop() {
    // The period counts frames and the buffer counts samples: 480 frames of 2 channels need 960
    // elements.
    std::vector<T> buffer(period_ * config_.channels);
    int count = snd_pcm_poll_descriptors_count(pcm_.get());
    // One slot more than ALSA asks for. The last holds the wake descriptor, and ALSA is given only
    // the first `count`.
    std::vector<pollfd> fds(static_cast<std::size_t>(std::max(count, 0)) + 1);
    if (count > 0) snd_pcm_poll_descriptors(pcm_.get(), fds.data(), static_cast<unsigned>(count));
    fds.back() = pollfd{wake_fd_, POLLIN, 0};

    while (!stopping_.load()) {
      // Reads first and polls only when nothing is there, so a backlog is worked off without
      // sleeping.
      snd_pcm_sframes_t got = snd_pcm_readi(pcm_.get(), buffer.data(), period_);
      if (got > 0) {
        // ALSA returns frames, hence the multiplication. The next read overwrites this buffer, so
        // the callback must be done with the samples, or have copied them, when it returns.
        data_(InputData(std::span<const T>(buffer.data(), static_cast<std::size_t>(got) * config_.channels)));
        continue;
      }
      if (got != 0 && got != -EAGAIN) {
        if (!recover(static_cast<int>(got))) return;
        continue;
      }
      int ready = ::poll(fds.data(), fds.size(), 1000);
      if (ready < 0) {
        if (errno == EINTR) continue;
        fail(StreamErrorKind::Backend, fmt::format("poll failed: {}", std::strerror(errno)));
        return;
      }
      // Checked before the PCM's own events, so a stop wins over data or an error that arrives at
      // the same time.
      if (fds.back().revents) return;
      unsigned short revents = 0;
      // A plugin's descriptors need not signal in the plain way, so ALSA translates the raw events
      // before they are judged.
      if (count > 0) snd_pcm_poll_descriptors_revents(pcm_.get(), fds.data(), static_cast<unsigned>(count), &revents);
      if (revents & (POLLERR | POLLNVAL | POLLHUP)) {
        // The events alone do not tell an overrun from a lost device; the PCM state does. Overruns
        // and suspends are passed to recover under the codes a failed read would have returned.
        switch (snd_pcm_state(pcm_.get())) {
          case SND_PCM_STATE_XRUN:
            if (!recover(-EPIPE)) return;
            break;
          case SND_PCM_STATE_SUSPENDED:
            if (!recover(-ESTRPIPE)) return;
            break;
          case SND_PCM_STATE_DISCONNECTED:
            fail(StreamErrorKind::DeviceGone, alsa_text(-ENODEV));
            return;
          default:
            // In other states a lone POLLERR is left to the next read, which returns the actual
            // error code. A hang-up or invalid descriptor ends the reading.
            if (revents & (POLLNVAL | POLLHUP)) {
              fail(StreamErrorKind::DeviceGone, alsa_text(-ENODEV));
              return;
            }
            break;
        }
      }
    }
  }

  // Overruns and suspends are survived; anything else ends the reading.
  bool recover(int rc) {
    if (rc == -EPIPE) {
      // Reported although the stream goes on, so a call of the error callback does not by itself
      // mean the end.
      error_(StreamError{StreamErrorKind::Xrun, "input buffer overrun"});
      return restart();
    }
    if (rc == -ESTRPIPE) {
      int resumed;
      // -EAGAIN means the device is still waking up. The wait also watches the stop flag, since
      // the destructor would otherwise be stuck in its join.
      while ((resumed = snd_pcm_resume(pcm_.get())) == -EAGAIN && !stopping_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Zero means that capture has resumed. Other results, such as from hardware that cannot
      // resume, go through a full restart.
      return resumed == 0 || restart();
    }
    fail(kind_of(rc), alsa_text(rc));
    return false;
  }

  // A PCM must be prepared again before it can start after an overrun. A failure is reported here,
  // so callers only have to leave on false.
  bool restart() {
    int rc = snd_pcm_prepare(pcm_.get());
    if (rc >= 0) rc = snd_pcm_start(pcm_.get());
    if (rc < 0) {
      fail(kind_of(rc), alsa_text(rc));
      return false;
    }
    return true;
  }

  // Only reports; the caller must end the loop itself.
  void fail(StreamErrorKind kind, std::string text) { error_(StreamError{kind, std::move(text)}); }

  Pcm pcm_;
  StreamConfig config_;
  // In frames, as the device granted it, which may differ from the period asked for.
  snd_pcm_uframes_t period_;
  int wake_fd_;
  DataCallback data_;
  ErrorCallback error_;
  // Set by the thread that destroys the stream and read by the reader, hence atomic.
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

// Holds no open handle. The device can be taken by another program between two calls, so each call
// reports its own failure to open.
class AlsaDevice final : public CaptureDevice {
 public:
  explicit AlsaDevice(std::string name) : name_(std::move(name)) {}

  std::string name() const override { return name_; }

  // Our own choice of "default": the first of our capture formats that the
  // device takes, two channels when it can (else its fewest), 48 kHz, else
  // 44.1 kHz, else the rate nearest to 48 kHz.
  Result<StreamConfig, std::string> default_input_config() override {
    auto space = open_space(name_);
    if (!space) return err(space.error());
    snd_pcm_t* p = space->pcm.get();
    snd_pcm_hw_params_t* hw = space->params.get();

    StreamConfig config;
    bool found = false;
    for (const auto& pair : kCaptureFormats) {
      if (snd_pcm_hw_params_test_format(p, hw, pair.alsa) == 0) {
        // Fixing the format narrows the space, so the channel and rate tests below answer for this
        // format. A device with both S32 and FLOAT gets S32, which comes earlier in the table.
        snd_pcm_hw_params_set_format(p, hw, pair.alsa);
        config.format = pair.ours;
        found = true;
        break;
      }
    }
    if (!found) {
      for (const auto& pair : kOtherFormats) {
        if (snd_pcm_hw_params_test_format(p, hw, pair.alsa) == 0) {
          // Reported as unsupported by the caller, with this name.
          config.format = pair.ours;
          config.channels = 1;
          config.sample_rate = 48000;
          return config;
        }
      }
      return err(fmt::format("`{}` offers no sample format that can be captured", name_));
    }

    unsigned channels = 2;
    if (snd_pcm_hw_params_test_channels(p, hw, channels) != 0) {
      // A mono device gives 1 here, and one that offers 4 to 8 channels gives 4.
      if (int rc = snd_pcm_hw_params_get_channels_min(hw, &channels); rc < 0) return err(alsa_text(rc));
    }
    // The count is stored in 16 bits, where 70000 would wrap to 4464.
    if (channels == 0 || channels > 0xFFFF) return err(fmt::format("`{}` offers {} channels", name_, channels));
    snd_pcm_hw_params_set_channels(p, hw, channels);
    config.channels = static_cast<std::uint16_t>(channels);

    unsigned rate = 48000;
    if (snd_pcm_hw_params_test_rate(p, hw, 48000, 0) != 0) {
      if (snd_pcm_hw_params_test_rate(p, hw, 44100, 0) == 0) {
        rate = 44100;
      } else {
        int dir = 0;
        // A device limited to 8000 to 32000 Hz ends up at 32000. The call writes the rate it chose
        // back into `rate`.
        if (int rc = snd_pcm_hw_params_set_rate_near(p, hw, &rate, &dir); rc < 0) return err(alsa_text(rc));
      }
    }
    if (rate == 0) return err(fmt::format("`{}` offers no usable sample rate", name_));
    config.sample_rate = rate;
    return config;
  }

  Result<std::unique_ptr<InputStream>, std::string> build_input_stream(const StreamConfig& config,
                                                                       DataCallback data,
                                                                       ErrorCallback error) override {
    snd_pcm_format_t format = to_alsa(config.format);
    if (format == SND_PCM_FORMAT_UNKNOWN) {
      return err(fmt::format("unsupported sample format {}", short_name(config.format)));
    }
    auto space = open_space(name_);
    if (!space) return err(space.error());
    snd_pcm_t* p = space->pcm.get();
    snd_pcm_hw_params_t* hw = space->params.get();

    auto failed = [&](int rc, const char* what) {
      return err(fmt::format("cannot set {} on `{}`: {}", what, name_, alsa_text(rc)));
    };
    // Must match snd_pcm_readi and the frame layout that read_loop hands on.
    int rc = snd_pcm_hw_params_set_access(p, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (rc < 0) return failed(rc, "access");
    if ((rc = snd_pcm_hw_params_set_format(p, hw, format)) < 0) return failed(rc, "the sample format");
    if ((rc = snd_pcm_hw_params_set_channels(p, hw, config.channels)) < 0) return failed(rc, "the channel count");
    // Asks for the exact rate and fails otherwise: the caller goes by config.sample_rate, and a
    // quietly adjusted rate would change the pitch.
    if ((rc = snd_pcm_hw_params_set_rate(p, hw, config.sample_rate, 0)) < 0) return failed(rc, "the sample rate");
    unsigned buffer_time = kBufferMicros;
    unsigned period_time = kPeriodMicros;
    int dir = 0;
    // The buffer is settled before the period, so the period is chosen among those that fit it.
    // Both calls take the nearest value allowed and write it back.
    if ((rc = snd_pcm_hw_params_set_buffer_time_near(p, hw, &buffer_time, &dir)) < 0) {
      return failed(rc, "the buffer time");
    }
    if ((rc = snd_pcm_hw_params_set_period_time_near(p, hw, &period_time, &dir)) < 0) {
      return failed(rc, "the period time");
    }
    if ((rc = snd_pcm_hw_params(p, hw)) < 0) return failed(rc, "the stream parameters");
    snd_pcm_uframes_t period = 0;
    snd_pcm_hw_params_get_period_size(hw, &period, &dir);
    // A period of zero would give an empty read buffer. The fallback is just over 10 ms, 481
    // frames at 48 kHz.
    if (period == 0) period = config.sample_rate / 100 + 1;

    // Created after the steps that can return early, so none of them has to close it; the stream
    // closes it in its destructor.
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return err(fmt::format("eventfd failed: {}", std::strerror(errno)));
    return std::unique_ptr<InputStream>(
        new AlsaStream(std::move(space->pcm), config, period, wake, std::move(data), std::move(error)));
  }

 private:
  std::string name_;
};

// ALSA also names plugins that cannot record here (jack or oss without their
// server, rate converters over a missing default) and `null`, which records
// only zeros. A device that is merely busy is still listed.
bool can_capture(const char* name) {
  if (std::strcmp(name, "null") == 0) return false;
  snd_pcm_t* probe = nullptr;
  // The probe really opens the device for a moment. In non-blocking mode one that is in use
  // answers with an error instead of holding up the listing.
  int rc = snd_pcm_open(&probe, name, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (rc >= 0) snd_pcm_close(probe);
  return rc >= 0 || rc == -EBUSY || rc == -EAGAIN;
}

class AlsaHost final : public CaptureHost {
 public:
  Result<std::vector<std::unique_ptr<CaptureDevice>>, std::string> input_devices() override {
    void** hints = nullptr;
    if (int rc = snd_device_name_hint(-1, "pcm", &hints); rc < 0) {
      return err(fmt::format("cannot list ALSA devices: {}", alsa_text(rc)));
    }
    std::vector<std::unique_ptr<CaptureDevice>> devices;
    // The hint array ends with a null entry.
    for (void** hint = hints; *hint; ++hint) {
      char* name = snd_device_name_get_hint(*hint, "NAME");
      char* io = snd_device_name_get_hint(*hint, "IOID");
      // No IOID means the PCM does both directions.
      if (name && (!io || std::strcmp(io, "Input") == 0) && can_capture(name)) {
        // The device copies the name into its own string, so the C string can be freed below. Both
        // strings belong to the caller, and freeing a null one is harmless.
        devices.push_back(std::make_unique<AlsaDevice>(name));
      }
      std::free(name);
      std::free(io);
    }
    snd_device_name_free_hint(hints);
    return devices;
  }

  std::unique_ptr<CaptureDevice> default_input_device() override {
    snd_pcm_t* probe = nullptr;
    int rc = snd_pcm_open(&probe, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    // The one result that counts as having no default device: the configuration defines none, or
    // something it refers to does not exist.
    if (rc == -ENOENT) return nullptr;
    if (rc >= 0) snd_pcm_close(probe);
    // Other failures surface with their own text once the device is used.
    return std::make_unique<AlsaDevice>("default");
  }
};

}  // namespace

std::shared_ptr<CaptureHost> alsa_capture_host() {
  static std::once_flag once;
  // The handler applies to the whole process, so it is set once, before the first caller receives
  // the host. Later callers share that same host.
  std::call_once(once, [] { snd_lib_error_set_handler(alsa_error_handler); });
  static std::shared_ptr<CaptureHost> host = std::make_shared<AlsaHost>();
  return host;
}

std::shared_ptr<CaptureHost> default_capture_host() { return alsa_capture_host(); }

}  // namespace core::audio
