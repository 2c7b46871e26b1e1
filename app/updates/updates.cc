/*
 * Runs update checks, publishes their progress and restarts the process into the installed file.
 * The periodic thread and the one-off thread of check_now both end up in State::run_check, which
 * claims the check, hands check_and_install to the task runtime and waits for its result. Each
 * status is stored in State::last under a mutex, where update_status reads it, and emitted as an
 * event. The start, check, status and restart functions at the end forward to one process-wide
 * service.
 */
#include "app/updates/updates.h"

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include "app/analytics/analytics.h"
#include "app/lib/app-state.h"
#include "app/lib/tray.h"
#include "app/shell/shell.h"
#include "core/log.h"
#include "core/thread.h"

namespace updates {
namespace {

constexpr const char* kTarget = "quorvane_lib::updates";
constexpr std::string_view kEvent = "quorvane://update";

using status::UpdateStatus;

// Checking and Downloading mean that a check is under way, Ready that its result waits for a
// restart. UpToDate and Failed do not block, so a failed check can be tried again.
bool blocks_checks(const UpdateStatus& update) {
  return std::holds_alternative<UpdateStatus::Checking>(update.value) ||
         std::holds_alternative<UpdateStatus::Downloading>(update.value) ||
         std::holds_alternative<UpdateStatus::Ready>(update.value);
}

}  // namespace

// Held by shared_ptr because the thread of check_now is detached and may still use it after the
// UpdateService is gone. The threads therefore capture the State, not the service.
struct UpdateService::State : std::enable_shared_from_this<State> {
  explicit State(ServiceOptions o) : options(std::move(o)) {}

  // The event goes out after the lock is released, so a listener that calls update_status() at
  // once cannot deadlock on the mutex.
  void set_status(const lib::App& app, UpdateStatus update) {
    {
      std::lock_guard lock(mutex);
      last = update;
    }
    app.emit(kEvent, status::update_status_to_value(update));
  }

  void run_check(const lib::App& app) {
    {
      // Test and claim share one lock: of two threads arriving together, the second already sees
      // Checking and returns. Calling set_status in this block would lock the same mutex twice.
      std::lock_guard lock(mutex);
      if (last && blocks_checks(*last)) return;
      last = UpdateStatus{UpdateStatus::Checking{}};
    }
    app.emit(kEvent, status::update_status_to_value(UpdateStatus{UpdateStatus::Checking{}}));
    auto outcome = on_task_runtime(app);
    // Success has already been published by check_and_install, so only an error is left to report.
    // Failed replaces Checking or Downloading, which would otherwise block every later check.
    if (!outcome) {
      core::log::info(kTarget, "updates: {}", outcome.error());
      set_status(app, UpdateStatus{UpdateStatus::Failed{outcome.error()}});
    }
  }

  // The check blocks the calling thread while it runs on the task runtime.
  core::Result<void, std::string> on_task_runtime(const lib::App& app) {
    auto done = std::make_shared<std::promise<core::Result<void, std::string>>>();
    auto result = done->get_future();
    bool spawned =
        shell::spawn_task([self = shared_from_this(), app, done] { done->set_value(self->check_and_install(app)); });
    // With no task spawned nothing would fulfil the promise and get() would wait forever, so the
    // check runs on the calling thread instead.
    if (!spawned) return check_and_install(app);
    return result.get();
  }

  core::Result<void, std::string> check_and_install(const lib::App& app) {
    auto facility = Facility::build(options.facility);
    if (!facility) return core::err(std::move(facility).error());
    auto found = facility->check();
    if (!found) return core::err(std::move(found).error());
    if (!*found) {
      core::log::info(kTarget, "updates: up to date");
      set_status(app, UpdateStatus{UpdateStatus::UpToDate{}});
      return {};
    }
    const Update& update = **found;
    core::log::info(kTarget, "updates: downloading {}", update.version);
    set_status(app, UpdateStatus{UpdateStatus::Downloading{update.version}});
    if (auto installed = facility->download_and_install(update); !installed) return installed;
    core::log::info(kTarget, "updates: {} installed, offering restart", update.version);
    set_status(app, UpdateStatus{UpdateStatus::Ready{update.version}});
    analytics::capture(app, "update_installed", {{"version", update.version}}, options.ingest);
    lib::with_tray(app, [version = update.version](lib::TrayHandles& tray) {
      lib::show_restart_item(tray, version);
    });
    return {};
  }

  // False once the service stops.
  bool sleep(std::chrono::milliseconds period) {
    // wait_for returns the value of the predicate, so a spurious wake-up does not cut the period
    // short, and a stop requested before the call ends it at once.
    std::unique_lock lock(stop_mutex);
    return !stop_cv.wait_for(lock, period, [this] { return stopping; });
  }

  const ServiceOptions options;

  mutable std::mutex mutex;
  std::optional<UpdateStatus> last;  // the last published status

  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
};

ServiceOptions options_from_environment() {
  ServiceOptions options;
  if (const char* appimage = std::getenv("APPIMAGE")) options.appimage = appimage;
  options.facility = build_config(options.appimage.value_or(std::filesystem::path()));
  return options;
}

UpdateService::UpdateService(ServiceOptions options) : state_(std::make_shared<State>(std::move(options))) {}

UpdateService::~UpdateService() {
  {
    // Set under the mutex so that the sleeping thread cannot miss the change between testing the
    // flag and starting to wait.
    std::lock_guard lock(state_->stop_mutex);
    state_->stopping = true;
  }
  state_->stop_cv.notify_all();
  if (periodic_.joinable()) periodic_.join();
}

bool UpdateService::available() const { return state_->options.appimage.has_value(); }

void UpdateService::start_updater(const lib::App& app) {
  if (!available()) {
    core::log::info(kTarget, "updates: not running from an AppImage or app bundle, no update checks");
    return;
  }
  if (periodic_.joinable()) return;
  auto thread = core::thread::spawn("quorvane-updates", [state = state_, app] {
    if (!state->sleep(state->options.first_check)) return;
    do {
      state->run_check(app);
    } while (state->sleep(state->options.between_checks));
  });
  // Without the thread there are no periodic checks; nothing else changes.
  if (thread) periodic_ = std::move(*thread);
}

void UpdateService::check_now(const lib::App& app) {
  if (!available()) {
    core::log::info(kTarget, "updates: not running from an AppImage or app bundle, nothing to check");
    return;
  }
  // No thread, no check: the user can ask again.
  auto started = core::thread::detach("", [state = state_, app] { state->run_check(app); });
  if (!started) core::log::info(kTarget, "updates: check not started ({})", started.error());
}

void UpdateService::run_check(const lib::App& app) { state_->run_check(app); }

UpdateStatus UpdateService::update_status() const {
  // A published status wins over availability: run_check does not test available(), so a status
  // can exist even without an AppImage path.
  std::lock_guard lock(state_->mutex);
  if (state_->last) return *state_->last;
  if (available()) return UpdateStatus{UpdateStatus::Idle{}};
  return UpdateStatus{UpdateStatus::Unavailable{}};
}

void UpdateService::restart_to_update(const lib::App& app) {
  // Tested before the sink is shut down, so a postponed restart leaves the running dictation
  // untouched.
  if (controller::is_session_active(app.state->controller)) {
    core::log::info(kTarget, "updates: restart postponed, dictation in progress");
    return;
  }
  // The user's input method comes back before the process image goes.
  if (app.state->sink) sink::shutdown(app.state->sink);
  if (const auto& appimage = state_->options.appimage) {
    // The new file, not the old one still mounted under /proc/self/exe.
    shell::restart(appimage->string(), {appimage->string()});
  }
  shell::restart("/proc/self/exe", shell::process_words());
}

// The options are fixed at the first call, whichever function makes it. An APPIMAGE set later
// changes updates_available() but not this service.
UpdateService& service() {
  // Lives as long as the process: its thread may be inside a check at exit.
  static UpdateService* process_service = new UpdateService(options_from_environment());
  return *process_service;
}

// Read each time: start-up may still move the AppImage and set APPIMAGE anew.
bool updates_available() { return std::getenv("APPIMAGE") != nullptr; }
void start_updater(const lib::App& app) { service().start_updater(app); }
void check_now(const lib::App& app) { service().check_now(app); }
status::UpdateStatus update_status() { return service().update_status(); }
void restart_to_update(const lib::App& app) { service().restart_to_update(app); }

}  // namespace updates
