/*
 * Downloads a model's file, checks its SHA-256 and turns it into an installed folder, so that the
 * target appears only by a rename at the very end. A call takes the id's lock, looks again whether
 * the model is installed, and then runs fetch, hash and install in that order. The partial file
 * carries the state between calls: its length decides whether to start, resume or go straight to
 * the hash. Errors travel back as results, and a broken transfer leaves the partial file for the
 * next call.
 */
#include "core/download.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/file.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "build-info.h"
#include "core/archive.h"
#include "core/download-io.h"
#include "core/log.h"


namespace core::models {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kReportInterval = std::chrono::milliseconds(100);
constexpr auto kLockRetry = std::chrono::milliseconds(50);
constexpr std::string_view kUnreachable = "No connection: this computer is offline, or the model server cannot be reached";

const ModelInfo* lookup(const DownloadSources& sources, std::string_view id) {
  return sources.lookup ? sources.lookup(id) : find_model(id);
}

// Folds only ASCII A to Z, whatever the locale, so "BA78" equals "ba78". It lets a record spell
// its digest in upper case although sha256_file yields lower case.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Holds the per-id lock file locked: calls for one id, in this process or
// another, never share the partial file or the temporary folder.
CoreResult<UniqueFd> lock_download(const fs::path& downloads, std::string_view id,
                                   const std::atomic<bool>& cancel) {
  // The file stays after use. Deleting it would let one caller hold a lock on the old file while
  // another locks a new one of the same name.
  fs::path path = downloads / (std::string(id) + ".lock");
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return err(CoreError::io_errno(errno));
  for (;;) {
    // The lock is tried without blocking so that a waiting caller gets to look at cancel between
    // tries, about every 50 ms. A free lock is taken without looking at cancel. Each call opens
    // the file itself, which makes flock exclude threads of one process as well.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return err(CoreError::io_errno(errno));
    if (cancel.load()) return err(CoreError::cancelled());
    std::this_thread::sleep_for(kLockRetry);
  }
}

// One call of download_model for one record.
class Download {
 public:
  // The sources, record, callback and cancel flag are kept as references and must outlive this
  // object. Target and temporary folder share the parent dir, which the final rename relies on.
  Download(const DownloadSources& sources, const fs::path& dir, const ModelInfo& model,
           const ProgressCallback& progress, const std::atomic<bool>& cancel)
      : sources_(sources),
        model_(model),
        target_(dir / std::string(model.id)),
        temp_(dir / (std::string(kTempDirPrefix) + std::string(model.id))),
        partial_(partial_path(dir, model.id)),
        total_(model.size_bytes),
        progress_(progress),
        cancel_(cancel) {}

  // Makes up to two rounds of fetch and verify. Only a checksum mismatch leads to the second
  // round; a failed fetch or a read error ends the call at once.
  CoreResult<fs::path> run() {
    std::vector<std::string> first{std::string(model_.url)};
    if (!sources_.mirror_base.empty()) first.insert(first.begin(), mirror_address(sources_.mirror_base, model_));
    // The second round leaves the mirror out, so a damaged copy there cannot spoil both rounds.
    const std::vector<std::string> second{std::string(model_.url)};

    for (int attempt = 1; attempt <= 2; ++attempt) {
      std::error_code ec;
      // On failure, such as no partial file yet, file_size does not return a usable length, hence
      // the reset to 0.
      std::uint64_t have = fs::file_size(partial_, ec);
      if (ec) have = 0;
      // With a total of 1000, a partial file of 1200 bytes is deleted and fetched anew, one of 400
      // is resumed from byte 400, and one of 1000 goes to the hash without any request.
      if (have > total_) {
        fs::remove(partial_, ec);
        if (ec) return err(CoreError::io(ec));
        have = 0;
      }
      if (have == total_) {
        report(DownloadStage::Downloading, total_);
      } else if (auto fetched = fetch(attempt == 1 ? first : second, have); !fetched) {
        return err(fetched.error());
      }

      report(DownloadStage::Verifying, total_);
      auto digest = sha256_file(partial_);
      if (!digest) return err(digest.error());
      if (equal_ignoring_case(*digest, model_.sha256)) return install();
      // Wrong content must not be resumed or hashed again, so the next round has to start from
      // nothing.
      fs::remove(partial_, ec);
      log::warn(kLogTarget, "checksum mismatch for {}: expected {}, got {}", model_.id, model_.sha256, *digest);
    }
    return err(CoreError::damaged());
  }

 private:
  void report(DownloadStage stage, std::uint64_t bytes) const {
    report_progress(progress_, model_.id, total_, stage, bytes);
  }

  // Tries the sources in order until one answers. From then on the outcome of receive is final: a
  // body that breaks off is not continued from the next source, but by a later call.
  CoreResult<void> fetch(const std::vector<std::string>& sources, std::uint64_t have) {
    http::Agent agent = http_agent(sources_, cancel_);
    std::vector<std::string> headers;
    // The range is open-ended and counts from 0, so with 400 bytes present the next one wanted is
    // number 400.
    if (have > 0) headers.push_back(fmt::format("Range: bytes={}-", have));
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const std::string& source = sources[i];
      auto response = agent.get(source, headers);
      if (response) return receive(*response, source, have);
      // Cancelling must end the loop here, or it would count as a failed source and the next one
      // would be asked.
      if (response.error().interrupted) return err(CoreError::cancelled());
      if (i + 1 == sources.size() && response.error().unreachable) {
        // Plain words for the user; the address and the system's words for the log.
        log::warn(kLogTarget, "{}: {}", source, response.error().text);
        return err(CoreError::other(std::string(kUnreachable)));
      }
      if (i + 1 == sources.size()) return err(CoreError::download(fmt::format("{}: {}", source, response.error().text)));
      log::warn(kLogTarget, "{}: {}, trying the next source", source, response.error().text);
    }
    // Reached only with an empty list; run always passes at least the record's own address.
    return err(CoreError::download("no source to download from"));
  }

  // Appends the body to the partial file, or rewrites the file when the server sends it whole. On
  // entry have is below total_, and the loop keeps it from ever exceeding total_.
  CoreResult<void> receive(http::Response& response, const std::string& source, std::uint64_t have) {
    // Only status 206 means that the server honoured the range. Any other response is taken as the
    // whole file, and appending that to the old bytes would corrupt it, so the count and the file
    // both restart at 0.
    bool resumed = response.status() == 206;
    if (!resumed) have = 0;
    int flags = resumed ? O_WRONLY | O_APPEND | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    UniqueFd file(::open(partial_.c_str(), flags, 0644));
    if (!file.valid()) return err(CoreError::io_errno(errno));

    std::vector<char> buffer(kBodyReadSize);
    report(DownloadStage::Downloading, have);
    auto last_report = Clock::now();
    for (;;) {
      if (cancel_.load()) return err(CoreError::cancelled());
      auto read = response.read(buffer);
      if (!read) {
        if (read.error().interrupted) return err(CoreError::cancelled());
        return err(CoreError::download(
            fmt::format("{}: {} (partial download kept, retry resumes)", source, read.error().text)));
      }
      std::size_t n = *read;
      // Zero bytes mark the end of the body. This report ignores the interval, so the last count
      // always reaches the callback.
      if (n == 0) {
        report(DownloadStage::Downloading, have);
        if (have != total_) return short_body(source, have);
        return file.close();
      }
      // A server that sends more than the model's size is not allowed to fill the disk.
      if (n > total_ - have) return short_body(source, have + n);
      if (auto written = write_all(file.get(), buffer.data(), n); !written) return written;
      have += n;
      if (Clock::now() - last_report >= kReportInterval) {
        report(DownloadStage::Downloading, have);
        last_report = Clock::now();
      }
    }
  }

  // Serves bodies that are too long as well as too short. For a long one, got includes the refused
  // block, so it can exceed the partial file's length.
  CoreResult<void> short_body(const std::string& source, std::uint64_t got) const {
    return err(CoreError::download(fmt::format("{}: got {} bytes, expected {} (partial download kept, retry resumes)",
                                               source, got, total_)));
  }

  // Builds the complete folder under the temporary name and swaps it in last. The partial file is
  // deleted only after the rename, so a failure before that costs a new hash and unpacking, but no
  // new download.
  CoreResult<fs::path> install() {
    report(DownloadStage::Extracting, total_);
    std::error_code ec;
    // remove_all takes a link itself away, never what it points to.
    fs::remove_all(temp_, ec);
    if (ec) return err(CoreError::io(ec));
    fs::create_directories(temp_, ec);
    if (ec) return err(CoreError::io(ec));

    std::vector<std::string> required = required_files(model_);
    if (model_.single_file) {
      fs::copy_file(partial_, temp_ / std::string(*model_.files[0]), fs::copy_options::overwrite_existing, ec);
      if (ec) return err(CoreError::io(ec));
    } else if (auto unpacked = unpack_archive(partial_, temp_, required); !unpacked) {
      return err(unpacked.error());
    }
    for (const std::string& file : required) {
      if (!fs::exists(temp_ / file, ec)) {
        return err(CoreError::other(fmt::format("archive for {} is missing {}", model_.id, file)));
      }
    }

    // The marker is written after the required files are known to exist, so a folder that lacks
    // one never gets it.
    fs::path marker = temp_ / std::string(kInstallMarker);
    UniqueFd out(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.valid()) return err(CoreError::io_errno(errno));
    std::string content = std::string(model_.sha256) + "\n";
    if (auto written = write_all(out.get(), content.data(), content.size()); !written) return err(written.error());
    // Closing explicitly brings a late write error to light before the folder is moved into place.
    if (auto closed = out.close(); !closed) return err(closed.error());

    // A rename cannot replace a folder that has content, so the old one has to go first.
    fs::remove_all(target_, ec);
    if (ec) return err(CoreError::io(ec));
    fs::rename(temp_, target_, ec);
    if (ec) return err(CoreError::io(ec));
    // The model is already in place, so a failure to delete here does not fail the install.
    fs::remove(partial_, ec);
    report(DownloadStage::Done, total_);
    return target_;
  }

  const DownloadSources& sources_;
  const ModelInfo& model_;
  const fs::path target_;
  const fs::path temp_;
  const fs::path partial_;
  const std::uint64_t total_;
  const ProgressCallback& progress_;
  const std::atomic<bool>& cancel_;
};

}  // namespace

DownloadSources default_sources() { return DownloadSources{std::string(build_info::kModelMirror), {}, {}}; }

// The digest is part of the path, so a record with new content gets a new address. The base is
// expected without a trailing slash, since one is added here.
std::string mirror_address(std::string_view mirror_base, const ModelInfo& model) {
  return fmt::format("{}/{}/{}", mirror_base, model.sha256, model.asset_name());
}

// The options hold a pointer to cancel, so the flag must live as long as the agent.
http::Agent http_agent(const DownloadSources& sources, const std::atomic<bool>& cancel) {
  http::AgentOptions options = http::default_options();
  options.ca_file = sources.ca_file;
  options.interrupt = &cancel;
  return http::Agent(std::move(options));
}

void report_progress(const ProgressCallback& progress, std::string_view id, std::uint64_t total,
                     DownloadStage stage, std::uint64_t downloaded) {
  if (progress) progress(DownloadProgress{std::string(id), downloaded, total, stage});
}

// Reads in blocks, so memory use does not grow with the file. An empty file is valid and gives the
// digest of no bytes.
CoreResult<std::string> sha256_file(const fs::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return err(CoreError::io_errno(errno));
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return err(CoreError::other("SHA-256 is not available"));
  }
  std::vector<unsigned char> buffer(kHashReadSize);
  for (;;) {
    ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(CoreError::io_errno(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  // Each byte gives two digits, high half first: 0xba becomes "b" and then "a", and 32 bytes
  // become 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

CoreResult<fs::path> download_model(const DownloadSources& sources, const fs::path& dir, std::string_view id,
                                    const ProgressCallback& progress, const std::atomic<bool>& cancel) {
  const ModelInfo* model = lookup(sources, id);
  if (!model) return err(CoreError::unknown_model(std::string(id)));
  fs::path target = dir / std::string(id);
  // This first look needs no lock, so an installed model returns without creating the downloads
  // folder or waiting.
  if (install_state(dir, *model).kind == InstallState::Kind::Installed) return target;

  std::error_code ec;
  fs::path downloads = dir / std::string(kDownloadsDir);
  fs::create_directories(downloads, ec);
  if (ec) return err(CoreError::io(ec));
  auto lock = lock_download(downloads, id, cancel);
  if (!lock) return err(lock.error());
  // Whoever held the lock before may have installed it meanwhile.
  if (install_state(dir, *model).kind == InstallState::Kind::Installed) return target;

  // The lock variable lives until run has returned, which covers the install too.
  return Download(sources, dir, *model, progress, cancel).run();
}

CoreResult<fs::path> download_model(const fs::path& dir, std::string_view id, const ProgressCallback& progress,
                                    const std::atomic<bool>& cancel) {
  return download_model(default_sources(), dir, id, progress, cancel);
}

CoreResult<fs::path> ensure_downloaded(const DownloadSources& sources, const fs::path& dir, std::string_view id,
                                       const ProgressCallback& progress, const std::atomic<bool>& cancel) {
  const ModelInfo* vad = lookup(sources, kVadModelId);
  // An id missing from the lookup also goes to download_model, which turns it into the
  // unknown-model error. If this first model fails, the requested one is not tried.
  if (!vad || install_state(dir, *vad).kind != InstallState::Kind::Installed) {
    auto fetched = download_model(sources, dir, kVadModelId, progress, cancel);
    if (!fetched) return err(fetched.error());
  }
  return download_model(sources, dir, id, progress, cancel);
}

CoreResult<fs::path> ensure_downloaded(const fs::path& dir, std::string_view id, const ProgressCallback& progress,
                                       const std::atomic<bool>& cancel) {
  return ensure_downloaded(default_sources(), dir, id, progress, cancel);
}

}  // namespace core::models
