/*
 * Routes one parsed request to the function that answers it, choosing by the type the variant
 * holds. The choice is made at compile time for each alternative, and the handler's Reply goes
 * back unchanged; a ping is answered on the spot.
 */
#include "app/mcp/handler.h"

#include <type_traits>

namespace mcp {

// The last branch takes every alternative not named above it, so a new request type without its
// own branch would compile and capture the pill.
Reply handle_request(const lib::App& app, Request request) {
  return std::visit(
      [&](const auto& r) -> Reply {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Ping>) return nlohmann::json("pong");
        else if constexpr (std::is_same_v<R, State>) return handle_state(app);
        else if constexpr (std::is_same_v<R, LogsParams>) return handle_logs(r);
        else if constexpr (std::is_same_v<R, LogLevelParams>) return handle_set_log_level(r);
        else if constexpr (std::is_same_v<R, HistoryParams>) return handle_search_history(app, r);
        else if constexpr (std::is_same_v<R, WordFixParams>) return handle_add_word_fix(app, r);
        else if constexpr (std::is_same_v<R, RemoveWordFixParams>) return handle_remove_word_fix(app, r);
        else if constexpr (std::is_same_v<R, GetSettings>) return handle_get_settings(app);
        else if constexpr (std::is_same_v<R, SettingsParams>) return handle_change_settings(app, r);
        else if constexpr (std::is_same_v<R, FeedbackParams>) return handle_send_feedback(r);
        else if constexpr (std::is_same_v<R, TranscribeParams>) return handle_transcribe_file(app, r);
        else return handle_capture_pill(app);
      },
      request);
}

}  // namespace mcp
