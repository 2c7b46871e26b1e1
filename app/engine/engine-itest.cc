// Loading the speech model with the generated test models: one loader per
// request, a newer request winning, failures, waiting, and the listener.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>

#include "app/engine/engine.h"
#include "app/engine/internal.h"
#include "app/engine/test-support.h"

namespace {

using namespace engine_testing;
using namespace std::chrono_literals;

std::string loaded_line(const char* id) { return fmt::format("speech model {} loaded in ", id); }

TEST(EngineLoading, NewerRequestWinsAndTheStaleOneIsDropped) {
  ModelsDir models({kV2, kV3, kVad});
  GatedLoader gate;
  gate.hold(kV2);
  LogLines log(std::string(engine::kLogTarget));
  engine::Engine e = engine::create(models.path(), gate.loader());
  std::atomic<int> heard{0};
  engine::set_listener(e, [&] { ++heard; });

  engine::ensure_model_loaded(e, kV2);
  engine::ensure_model_loaded(e, kV2);  // the same model while it loads: no second loader
  ASSERT_TRUE(eventually([&] { return gate.waiting(kV2); }));
  EXPECT_EQ(engine::describe_loading(e), fmt::format("loading {}", kV2));

  engine::ensure_model_loaded(e, kV3);
  EXPECT_EQ(engine::describe_loading(e), fmt::format("loading {}", kV3));
  ASSERT_TRUE(eventually([&] { return engine::describe_loading(e).starts_with(std::string(kV3) + " (loaded in "); }));
  EXPECT_TRUE(std::regex_match(engine::describe_loading(e), std::regex(std::string(kV3) + R"( \(loaded in \d+\.\d s\))")))
      << engine::describe_loading(e);
  EXPECT_EQ(heard.load(), 1);

  // The first load ends last: nothing of it is kept, logged or announced.
  gate.release(kV2);
  ASSERT_TRUE(engine_idle(e));
  EXPECT_TRUE(engine::describe_loading(e).starts_with(std::string(kV3) + " (loaded in "));
  EXPECT_EQ(log.count_prefix(loaded_line(kV3)), 1u);
  EXPECT_EQ(log.count_prefix(loaded_line(kV2)), 0u);
  EXPECT_EQ(heard.load(), 1);
  // No session ran, so nothing was switched.
  EXPECT_EQ(log.count_prefix("speech model switched"), 0u);

  // Asking again for the loaded model does nothing; the current model is the new one.
  engine::ensure_model_loaded(e, kV3);
  EXPECT_EQ(gate.calls(), (std::vector<std::string>{kV2, kV3}));
  auto current = engine::current_model(e);
  ASSERT_TRUE(current.ok()) << current.error();
  EXPECT_EQ(current->recognizer->model->id, kV3);
}

TEST(EngineLoading, WaiterSeesAFailureThatWokeNobody) {
  ModelsDir models({kV2, kVad});
  GatedLoader gate;
  gate.hold(kV2);
  engine::Engine e = engine::create(models.path(), gate.loader());
  engine::ensure_model_loaded(e, kV2);

  auto waiter = std::async(std::launch::async, [&] { return engine::current_model(e); });
  EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout);  // waits while the model loads
  // A choice of a model that is not downloaded replaces the load without waking anyone.
  const auto changed = std::chrono::steady_clock::now();
  engine::ensure_model_loaded(e, kV3);
  ASSERT_EQ(waiter.wait_for(1s), std::future_status::ready);
  EXPECT_LT(secs_between(changed, std::chrono::steady_clock::now()), 0.3);
  auto result = waiter.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), fmt::format("Speech model {} is not downloaded. Open Settings → Speech.", kV3));

  gate.release_all();
  ASSERT_TRUE(engine_idle(e));
  EXPECT_EQ(engine::current_model(e).error(), result.error());
}

TEST(EngineLoading, FailedLoadIsReportedAndTriedAgain) {
  ModelsDir models({kV2, kVad});
  LogLines log(std::string(engine::kLogTarget));
  std::atomic<int> attempts{0};
  engine::Engine e = engine::create(
      models.path(), [&](const fs::path& dir, std::string_view id, int threads) -> core::CoreResult<core::asr::LoadedModel> {
        if (++attempts == 1) return core::err(core::CoreError::load_failed(std::string(id)));
        return core::asr::load_model(dir, id, threads);
      });
  std::atomic<int> heard{0};
  engine::set_listener(e, [&] { ++heard; });

  engine::ensure_model_loaded(e, kV2);
  ASSERT_TRUE(engine_idle(e));
  const std::string failure = core::CoreError::load_failed(kV2).message();
  EXPECT_EQ(engine::describe_loading(e), fmt::format("{}: {}", kV2, failure));
  EXPECT_EQ(engine::current_model(e).error(), failure);
  EXPECT_EQ(log.count(fmt::format("loading speech model {}: {}", kV2, failure)), 1u);
  EXPECT_EQ(heard.load(), 1);

  // A failed model is asked for again like a new one.
  engine::ensure_model_loaded(e, kV2);
  ASSERT_TRUE(engine_idle(e));
  EXPECT_EQ(attempts.load(), 2);
  EXPECT_TRUE(engine::current_model(e).ok());
  EXPECT_EQ(heard.load(), 2);
}

TEST(EngineSpeaker, ExtractorIsCachedAndAFailureTriedAgain) {
  ModelsDir models({kVad});
  engine::Engine e = engine::create(models.path());
  auto missing = engine::speaker_extractor(e);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), core::CoreError::not_installed(kSpeaker).message());

  models.add(kSpeaker);
  auto loaded = engine::speaker_extractor(e);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ((*loaded)->id(), kSpeaker);
  // Kept: later callers share the one extractor.
  auto again = engine::speaker_extractor(e);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), loaded->get());
}

}  // namespace
