#pragma once
// The controller's way back into the application: events for the pages, the
// clipboard, the history, and the main-thread pass that keeps the pill in
// step with the dictation.
#include <cstddef>
#include <optional>

#include "app/controller/controller-host.h"
#include "app/lib/app-state.h"
#include "app/rewrite/messages.h"

namespace lib {

class Host : public controller::ControllerHost {
 public:
  // Rewrites go to `api`; without one, to the build's Messages API.
  explicit Host(App app, std::optional<rewrite::Api> api = std::nullopt) : app_(std::move(app)), api_(std::move(api)) {}

  void state(const status::Status& status) override;
  void transcript(const status::Transcript& transcript) override;
  void level(float level) override;
  core::Result<void, std::string> copy_to_clipboard(const std::string& text) override;
  void finished(const controller::DictationRecord& record) override;
  core::Result<std::string, std::string> rewrite(const std::string& text, bool terminal) override;

 private:
  App app_;
  std::optional<rewrite::Api> api_;
};

// Main thread: shows the pill or schedules its hiding from a fresh status.
void on_state_changed_main(const App& app);

// The most of the committed text the pages are sent: they show its last words
// (the pill a dozen, the wizard's field a few lines), and sending the whole
// dictation on every update would cost more with every word.
inline constexpr std::size_t kShownCommittedBytes = 2000;
// The transcript as the pages get it: the committed text's end, at most
// kShownCommittedBytes from the first whole word, and the tentative words.
status::Transcript shown_transcript(const status::Transcript& transcript);

// The history entry a finished dictation becomes.
settings::history::HistoryEntry history_entry(const controller::DictationRecord& record);
// "shortcut", "close_button", "escape" or "other".
std::string_view stopped_by(StopMarker marker);

}  // namespace lib
