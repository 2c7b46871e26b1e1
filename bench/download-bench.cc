// Verification and unpacking of a model-sized archive, side by side with
// `openssl dgst -sha256` and `tar xjf` on the same file in the same run.
//
//   download-bench [ROUNDS]        makes a ~500 MB .tar.bz2 under $TMPDIR (or
//                                  /tmp), compares, prints the ratios and
//                                  deletes the file
//   download-bench make FILE       only makes the archive (for the two below)
//   download-bench sha256 FILE     one verification, for whole-process timing
//   download-bench unpack FILE DIR one unpacking, for whole-process timing
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/bench-support.h"
#include "core/archive.h"
#include "core/download.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Times this program's own hashing and unpacking against command-line tools run through the shell,
// after generating the archive they work on. The comparison builds that archive in a scratch
// folder, then gives both sides one timed turn per round at each job. Seconds are gathered in
// pairs, one per round, and reduced to ratios at the end. The other modes do a single step and
// report through the exit code. These names are handed to the unpacker and later used to match its
// output with tar's.
const std::vector<std::string> kRequired = {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx",
                                            "tokens.txt"};

// Bytes shaped like quantised weights: centred, about 7.5 bits of entropy,
// so bzip2 works about as hard as on a real model.
void write_weights(const fs::path& path, std::size_t size, std::uint32_t seed) {
  // Output depends only on size and seed, so archives from separate runs hold the same weights.
  // The + 1 keeps the state from being zero for the seeds used here: the xor-shift steps below
  // would turn zero into zero for good.
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t done = 0; done < size;) {
    for (char& c : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // Summing four bytes gives 0 to 1020 with values crowded round the middle; the shift by 2
      // brings that back to 0 to 255, one byte.
      unsigned sum = (x & 0xff) + ((x >> 8) & 0xff) + ((x >> 16) & 0xff) + ((x >> 24) & 0xff);
      c = static_cast<char>(sum >> 2);
    }
    // The last block is cut to fit: 480,000,000 bytes take 457 full blocks of 1 MiB and then
    // 800,768 bytes.
    std::size_t n = std::min(block.size(), size - done);
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

// Returns the raw status of std::system, in which an exit code of 1 shows as 256 on Linux, so
// callers test only for zero.
int run(const std::string& command) {
  int status = std::system(command.c_str());
  if (status != 0) std::fprintf(stderr, "failed (%d): %s\n", status, command.c_str());
  return status;
}

// Single quotes keep the shell from splitting a path at spaces or expanding a dollar sign in it.
std::string quote(const fs::path& path) { return "'" + path.string() + "'"; }

// Leaves the work folder itself to the caller, since the archive may lie inside it, as it does in
// compare.
bool make_archive(const fs::path& work, const fs::path& archive) {
  fs::path top = work / "src" / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8";
  fs::create_directories(top / "test_wavs");
  std::fprintf(stderr, "writing the model files...\n");
  write_weights(top / "encoder.int8.onnx", 480'000'000, 1);
  write_weights(top / "decoder.int8.onnx", 20'000'000, 2);
  write_weights(top / "joiner.int8.onnx", 30'000'000, 3);
  write_weights(top / "test_wavs" / "0.wav", 2'000'000, 4);
  {
    // The inner scope closes the stream, so the tokens are flushed to disk before tar reads them.
    std::ofstream tokens(top / "tokens.txt");
    for (int i = 0; i < 8192; ++i) tokens << "token" << i << ' ' << i << '\n';
  }
  std::fprintf(stderr, "compressing with bzip2 -9 (about a minute)...\n");
  // With -C the member paths start at the model's folder name, which is where compare looks in
  // tar's output.
  int status = run("tar -C " + quote(work / "src") + " -cf - sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8 | bzip2 -9 > " +
                   quote(archive));
  fs::remove_all(work / "src");
  return status == 0;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Index i of both vectors belongs to the same round, so they must be equally long, and print needs
// at least one round. The two summaries can disagree: ours 1, 4, 3 against theirs 2, 2, 4 gives 3
// / 2 = 1.5 for the medians, but 0.75 as the median of 0.5, 2 and 0.75. Below 1 means ours was
// faster.
struct Pair {
  const char* name;
  std::vector<double> ours, theirs;
  void print() const {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / theirs[i]);
    std::printf("%-10s ours %.3f s  reference %.3f s  ratio of medians %.3f  median pair ratio %.3f (min %.3f, max %.3f)\n",
                name, bench::median(ours), bench::median(theirs), bench::median(ours) / bench::median(theirs),
                bench::median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  }
};

int compare(int rounds) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. The process id keeps runs going on at once in separate
  // folders.
  fs::path work = fs::path(tmp && *tmp ? tmp : "/tmp") / ("quorvane-download-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  fs::path archive = work / "model.tar.bz2";
  if (!make_archive(work, archive)) {
    fs::remove_all(work);
    return 1;
  }
  std::printf("archive: %.1f MB\n", static_cast<double>(fs::file_size(archive)) / 1e6);

  Pair sha{"sha256", {}, {}};
  Pair unpack{"unpack", {}, {}};
  fs::path ours_dir = work / "ours";
  fs::path tar_dir = work / "tar";
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    // Alternate who goes first, so drift of the machine falls on both.
    for (int turn = 0; turn < 2; ++turn) {
      // Round 0 runs ours on turn 0, round 1 on turn 1; either way each side runs once per round.
      if ((turn == 0) == (round % 2 == 0)) {
        auto start = Clock::now();
        auto digest = core::models::sha256_file(archive);
        sha.ours.push_back(seconds_since(start));
        // A failed run still leaves its time in the vector, so the pairs stay aligned; the failure
        // shows in the exit code.
        if (!digest) ++failures;
      } else {
        auto start = Clock::now();
        // The comparison with 0 makes any failing status count as one.
        failures += run("openssl dgst -sha256 " + quote(archive) + " > /dev/null") != 0;
        sha.theirs.push_back(seconds_since(start));
      }
    }
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {
        // Emptying the target comes before the clock starts, so deleting the previous round's
        // files is not timed.
        fs::remove_all(ours_dir);
        fs::create_directories(ours_dir);
        auto start = Clock::now();
        auto unpacked = core::models::unpack_archive(archive, ours_dir, kRequired);
        unpack.ours.push_back(seconds_since(start));
        if (!unpacked) ++failures;
      } else {
        fs::remove_all(tar_dir);
        fs::create_directories(tar_dir);
        auto start = Clock::now();
        failures += run("tar xjf " + quote(archive) + " -C " + quote(tar_dir)) != 0;
        unpack.theirs.push_back(seconds_since(start));
      }
    }
    std::printf("round %d: sha256 %.3f / %.3f s, unpack %.3f / %.3f s\n", round + 1, sha.ours.back(),
                sha.theirs.back(), unpack.ours.back(), unpack.theirs.back());
    // Shows each round as it finishes even when the output goes to a pipe or file.
    std::fflush(stdout);
  }
  // Both produced the same files.
  fs::path tar_top = tar_dir / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8";
  // Looks at what the last round left. Ours lies directly in its folder, tar's one level down
  // under the model's name.
  for (const std::string& file : kRequired) {
    if (fs::file_size(ours_dir / file) != fs::file_size(tar_top / file)) {
      std::fprintf(stderr, "%s differs from tar's\n", file.c_str());
      ++failures;
    }
  }
  sha.print();
  unpack.print();
  fs::remove_all(work);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "make") {
    fs::path archive = fs::absolute(args[1]);
    // For /data/m.tar.bz2 the sources go to /data/m.tar.bz2.src, beside the archive, so deleting
    // that folder leaves the archive in place.
    fs::path work = archive.parent_path() / (archive.filename().string() + ".src");
    bool made = make_archive(work, archive);
    fs::remove_all(work);
    return made ? 0 : 1;
  }
  if (args.size() == 2 && args[0] == "sha256") {
    auto digest = core::models::sha256_file(args[1]);
    if (!digest) return std::fprintf(stderr, "%s\n", digest.error().message().c_str()), 1;
    std::printf("%s\n", digest->c_str());
    return 0;
  }
  if (args.size() == 3 && args[0] == "unpack") {
    auto unpacked = core::models::unpack_archive(args[1], args[2], kRequired);
    if (!unpacked) return std::fprintf(stderr, "%s\n", unpacked.error().message().c_str()), 1;
    return 0;
  }
  // No argument means 3 rounds. Zero, a negative number or a word that atoi reads as 0 is raised
  // to 1, which print relies on.
  if (args.size() <= 1) return compare(args.empty() ? 3 : std::max(1, std::atoi(args[0].c_str())));
  std::fprintf(stderr, "usage: download-bench [ROUNDS] | make FILE | sha256 FILE | unpack FILE DIR\n");
  // Wrong usage exits with 2, apart from the 1 of a failed step.
  return 2;
}
