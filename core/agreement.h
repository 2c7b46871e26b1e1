#pragma once
// Agreement of successive hypotheses: a word is committed (typed) once two
// decodes in a row agree on it; the rest stays tentative (only shown).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace core::agreement {

struct AgreementState {
  // Committed words that still belong to the current window, in order.
  std::vector<std::string> committed;
  // The previous step's committed words followed by its tentative ones;
  // absent before the first step.
  std::optional<std::vector<std::string>> previous;
  // The most words that may stay tentative before some are forced out.
  std::uint64_t force_commit_limit = 12;
  // How many leading words of the latest hypothesis are committed.
  std::uint64_t hypothesis_committed = 0;

  AgreementState() = default;
  explicit AgreementState(std::uint64_t limit) : force_commit_limit(limit) {}

  // The session cut `words` words off the front of its window.
  void trim(std::uint64_t words);
  // The words of the final hypothesis not committed yet; leaves the state fresh.
  std::vector<std::string> finish(const std::vector<std::string>& hypothesis);
};

struct AgreementOutcome {
  // Agreed words first, then forced ones.
  std::vector<std::string> committed;
  std::vector<std::string> tentative;
  std::uint64_t forced = 0;
};

// How many leading words of the hypothesis are already committed, found by
// the last committed word's key up to two positions either side of where the
// count alone would put it.
std::size_t committed_offset(const std::vector<std::string>& committed, const std::vector<std::string>& hypothesis);

AgreementOutcome commit_agreed_words(AgreementState& state, const std::vector<std::string>& hypothesis);

}  // namespace core::agreement
