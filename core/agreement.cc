/*
 * Decides which words of a repeatedly revised transcript are final. commit_agreed_words finds
 * where the committed words end in the new hypothesis, commits the following words that match the
 * previous decode, and forces more out if too many remain. It then records committed plus
 * tentative words as `previous` for the next comparison. When the audio window loses its front,
 * trim must be told how many words went, so that later searches start near the right place; finish
 * hands out what is left and clears the state.
 */
#include "core/agreement.h"

#include <algorithm>
#include <string_view>

#include "core/unicode.h"
#include "core/vocab.h"

namespace core::agreement {

namespace {

// A final word that closes a clause may still grow ("test." becoming
// "test,") or be followed by more; it waits for the next decode.
bool ends_in_punctuation(std::string_view word) {
  if (word.empty()) return false;
  // Decodes the last code point, not the last byte, because the ellipsis takes three bytes in
  // UTF-8.
  std::size_t pos = word.size();
  switch (core::unicode::prev(word, pos)) {
    case '.':
    case '?':
    case '!':
    case ',':
    case ':':
    case ';':
    case U'\u2026':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::size_t committed_offset(const std::vector<std::string>& committed, const std::vector<std::string>& hypothesis) {
  const std::size_t c = committed.size();
  if (c == 0) return 0;
  const std::string last = core::vocab::word_key(committed.back());
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(hypothesis.size());
  const std::ptrdiff_t base = static_cast<std::ptrdiff_t>(c);
  // Tries the expected index c - 1 first, then its neighbours, nearest first, since the decoder
  // may have split or merged words. The narrow range keeps a repeat of a common word far away from
  // being taken for the committed one.
  for (std::ptrdiff_t delta : {-1, 0, -2, 1, -3}) {
    const std::ptrdiff_t p = base + delta;
    if (p < 0 || p >= n) continue;
    if (core::vocab::word_key(hypothesis[static_cast<std::size_t>(p)]) == last) return static_cast<std::size_t>(p) + 1;
  }
  return c;
}

AgreementOutcome commit_agreed_words(AgreementState& state, const std::vector<std::string>& hypothesis) {
  const std::vector<std::string>& h = hypothesis;
  const std::size_t n = h.size();
  const std::size_t c = state.committed.size();
  const std::size_t o = std::min(committed_offset(state.committed, h), n);

  std::size_t w = 0;
  if (state.previous) {
    const std::vector<std::string>& prev = *state.previous;
    // `previous` starts with the committed words, so its tentative part begins at q, lined up with
    // o in the new hypothesis.
    const std::size_t q = std::min(c, prev.size());
    while (q + w < prev.size() && o + w < n && prev[q + w] == h[o + w]) ++w;
  }
  // Only when the agreed run reaches the very end; a closing mark further inside is already
  // followed by another word.
  if (w > 0 && w == n - o && ends_in_punctuation(h[n - 1])) --w;

  AgreementOutcome outcome;
  auto commit = [&](std::size_t from, std::size_t count) {
    for (std::size_t k = from; k < from + count; ++k) {
      state.committed.push_back(h[k]);
      outcome.committed.push_back(h[k]);
    }
  };
  commit(o, w);
  std::size_t v = o + w;
  const std::size_t d = n - v;
  const std::uint64_t limit = state.force_commit_limit;
  if (d > limit) {
    // Going down to half the limit, not just below it, leaves room before the next forced commit:
    // with a limit of 12, 13 pending words become 6.
    const std::size_t e = d - static_cast<std::size_t>(limit / 2);
    commit(v, e);
    outcome.forced = e;
    v += e;
  }
  state.hypothesis_committed = std::min(v, n);
  outcome.tentative.assign(h.begin() + static_cast<std::ptrdiff_t>(std::min(v, n)), h.end());
  // Built from the committed words as they were typed, not from this hypothesis, so the index q
  // stays right even if the decoder now splits them differently.
  std::vector<std::string> previous = state.committed;
  previous.insert(previous.end(), outcome.tentative.begin(), outcome.tentative.end());
  state.previous = std::move(previous);
  return outcome;
}

void AgreementState::trim(std::uint64_t words) {
  const std::uint64_t h = hypothesis_committed > words ? hypothesis_committed - words : 0;
  const std::uint64_t c = committed.size();
  // h committed words remain in the window and any older ones are dropped. With 4 committed, 5
  // counted in the hypothesis and 3 trimmed, h is 2 and r is 2.
  const std::size_t r = static_cast<std::size_t>(c > h ? c - h : 0);
  committed.erase(committed.begin(), committed.begin() + static_cast<std::ptrdiff_t>(r));
  if (previous) {
    const std::size_t drop = std::min(r, previous->size());
    previous->erase(previous->begin(), previous->begin() + static_cast<std::ptrdiff_t>(drop));
  }
  hypothesis_committed = h;
}

std::vector<std::string> AgreementState::finish(const std::vector<std::string>& hypothesis) {
  // Needs the committed words, so it has to run before they are cleared.
  const std::size_t o = std::min(committed_offset(committed, hypothesis), hypothesis.size());
  std::vector<std::string> rest(hypothesis.begin() + static_cast<std::ptrdiff_t>(o), hypothesis.end());
  committed.clear();
  previous.reset();
  hypothesis_committed = 0;
  return rest;
}

}  // namespace core::agreement
