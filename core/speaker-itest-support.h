#pragma once
// For the speaker tests: the generated speaker model, loaded once per test
// program (a skip when it does not load).
#include "core/speaker.h"
#include "tests/support/test-support.h"

namespace core::speaker {

inline const ExtractorPtr& test_extractor_ptr() {
  static const ExtractorPtr loaded = [] {
    auto result = load_extractor(testing_support::test_models_dir());
    if (!result) testing_support::skip("the speaker test model does not load: " + result.error().message());
    return std::move(result).value();
  }();
  return loaded;
}

inline const SpeakerExtractor& test_extractor() { return *test_extractor_ptr(); }

}  // namespace core::speaker
