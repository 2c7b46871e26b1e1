/*
 * Writes control requests as JSON lines, reads them back, and writes the reply lines. The op name
 * table and one field list per parameter record drive both directions: writing visits the record
 * held by the variant and prints its listed fields, reading matches members against the same list.
 * read_request works inside the strict parser's callback, which shares local state with it, while
 * read_record starts from a value already parsed. The value readers return nullopt on success or a
 * refusal sentence, and that sentence becomes the error of the Result.
 */
#include "app/mcp/request.h"

#include <array>
#include <fmt/format.h>
#include <tuple>

namespace mcp {
namespace {

using strict_json::Member;
using strict_json::Value;

// Looked up by the variant's index, so the order must follow Request's alternatives: "logs" is
// entry 2 and LogsParams is alternative 2. A surplus name fails to compile, but a left-out one
// compiles and leaves an empty name at the end.
constexpr std::array<std::string_view, std::variant_size_v<Request>> kOps{
    "ping",        "state",           "logs",          "set_log_level",   "search_history", "add_word_fix",
    "remove_word_fix", "get_settings", "change_settings", "send_feedback", "transcribe_file", "capture_pill"};

// Ties a JSON name to a pointer to member, so one list serves a const record when writing and a
// mutable one when reading.
template <class R, class T>
struct Field {
  std::string_view name;
  T R::*member;
};
template <class R, class T>
Field(std::string_view, T R::*) -> Field<R, T>;

// The fields of each record, in the order they are written.
template <class R>
constexpr auto fields() {
  // Records without a specialization, such as Ping, have no fields and are written as
  // {"op":"ping"}. A new record with parameters needs its own list, or its members are neither
  // written nor read.
  return std::tuple<>{};
}
template <>
constexpr auto fields<LogsParams>() {
  return std::tuple{Field{"lines", &LogsParams::lines}, Field{"filter", &LogsParams::filter}};
}
template <>
constexpr auto fields<LogLevelParams>() {
  return std::tuple{Field{"level", &LogLevelParams::level}};
}
template <>
constexpr auto fields<HistoryParams>() {
  return std::tuple{Field{"query", &HistoryParams::query}, Field{"app", &HistoryParams::app},
                    Field{"limit", &HistoryParams::limit}};
}
template <>
constexpr auto fields<WordFixParams>() {
  return std::tuple{Field{"heard", &WordFixParams::heard}, Field{"meant", &WordFixParams::meant}};
}
template <>
constexpr auto fields<RemoveWordFixParams>() {
  return std::tuple{Field{"heard", &RemoveWordFixParams::heard}};
}
template <>
constexpr auto fields<SettingsParams>() {
  // All four members are optional, so a change of the mode alone is written with the other three
  // as null.
  return std::tuple{Field{"model_id", &SettingsParams::model_id}, Field{"mode", &SettingsParams::mode},
                    Field{"overlay_position", &SettingsParams::overlay_position},
                    Field{"history_keep", &SettingsParams::history_keep}};
}
template <>
constexpr auto fields<FeedbackParams>() {
  return std::tuple{Field{"message", &FeedbackParams::message}, Field{"email", &FeedbackParams::email}};
}
template <>
constexpr auto fields<TranscribeParams>() {
  return std::tuple{Field{"path", &TranscribeParams::path}};
}

// ------------------------------------------------------------ writing

void append_value(std::string& out, const std::string& value) { strict_json::append_string(out, value); }
void append_value(std::string& out, std::uint64_t value) { out += std::to_string(value); }
template <class E>
  requires std::is_enum_v<E>
void append_value(std::string& out, E value) {
  strict_json::append_string(out, settings::to_string(value));
}
// The overloads for the inner types must stay above this template: their arguments belong to std
// or settings, so argument-dependent lookup would not find overloads declared later in this
// namespace.
template <class T>
void append_value(std::string& out, const std::optional<T>& value) {
  if (value) {
    append_value(out, *value);
  } else {
    out += "null";
  }
}

// ------------------------------------------------------------ reading

std::optional<std::string> read_value(std::string& out, const Value& value) {
  if (!value.is_string()) return strict_json::invalid_type(value, "a string");
  out = value.text;
  return std::nullopt;
}
std::optional<std::string> read_value(std::uint64_t& out, const Value& value) {
  if (auto n = value.as_u64()) {
    out = *n;
    return std::nullopt;
  }
  // A number that has only a signed reading, such as -1, is refused as a bad value with its text
  // quoted; what neither reading accepts is refused as a bad type.
  if (value.as_i64()) return fmt::format("invalid value: integer `{}`, expected usize", value.text);
  return strict_json::invalid_type(value, "usize");
}
// Keeps what a reader of the settings' records read, or gives its refusal.
template <class T>
std::optional<std::string> keep(T& out, core::Result<T, std::string> read) {
  if (!read) return std::move(read).error();
  out = std::move(*read);
  return std::nullopt;
}
std::optional<std::string> read_value(settings::ShortcutMode& out, const Value& value) {
  return keep(out, settings::deserialize_shortcut_mode(value));
}
std::optional<std::string> read_value(settings::OverlayPosition& out, const Value& value) {
  return keep(out, settings::deserialize_overlay_position(value));
}
template <class T>
std::optional<std::string> read_value(std::optional<T>& out, const Value& value) {
  // An explicit null gives the same empty optional as a member left out, though it still counts as
  // given when duplicates are checked.
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  // Read into a temporary first, so a refused value leaves out unchanged.
  T inner{};
  if (auto refusal = read_value(inner, value)) return refusal;
  out = std::move(inner);
  return std::nullopt;
}

template <class T>
constexpr bool is_optional = false;
template <class T>
constexpr bool is_optional<std::optional<T>> = true;

// Calls fn(index, field) for each field of R, in order.
template <class R, class Fn>
void for_each_field(Fn&& fn) {
  std::size_t index = 0;
  // The comma fold runs left to right, so the index equals the field's place in the tuple. It
  // cannot stop early, which is why the callers guard against overwriting their first finding.
  std::apply([&](const auto&... field) { (fn(index++, field), ...); }, fields<R>());
}

// Members in document order: a known field given twice or of the wrong type
// is refused there; then the first required field that is missing.
template <class R>
core::Result<R, std::string> read_members(const std::vector<Member>& members) {
  R record{};
  std::array<bool, std::tuple_size_v<decltype(fields<R>())>> seen{};
  for (const Member& m : members) {
    std::optional<std::string> refusal;
    for_each_field<R>([&](std::size_t i, const auto& field) {
      // A key that matches no field falls through here for every field and is thereby ignored;
      // "op" itself passes this way in a request.
      if (refusal || field.name != m.key) return;
      // Checked before the value is read: with "lines" given as 1 and then as "x", the refusal is
      // the duplicate, not the type.
      if (seen[i]) {
        refusal = fmt::format("duplicate field `{}`", field.name);
        return;
      }
      seen[i] = true;
      refusal = read_value(record.*field.member, m.value);
    });
    if (refusal) return core::err(std::move(*refusal));
  }
  std::optional<std::string> missing;
  for_each_field<R>([&](std::size_t i, const auto& field) {
    using T = std::decay_t<decltype(record.*field.member)>;
    // Optional fields may be absent. An empty object read as WordFixParams names "heard" only,
    // because the first missing field is kept.
    if (!missing && !seen[i] && !is_optional<T>) missing = fmt::format("missing field `{}`", field.name);
  });
  if (missing) return core::err(std::move(*missing));
  return record;
}

// Turns the runtime op into a compile-time alternative by counting up: op 2 passes I = 0 and I =
// 1, then reads LogsParams at I = 2. An index past the last alternative ends in the error.
template <std::size_t I = 0>
core::Result<Request, std::string> read_variant(std::size_t op, const std::vector<Member>& members) {
  if constexpr (I < std::variant_size_v<Request>) {
    if (op != I) return read_variant<I + 1>(op, members);
    auto record = read_members<std::variant_alternative_t<I, Request>>(members);
    if (!record) return core::err(std::move(record).error());
    return Request(std::in_place_index<I>, std::move(*record));
  } else {
    return core::err(std::string("no such op"));
  }
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string all_ops() {
  std::string out;
  for (std::size_t i = 0; i < kOps.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", kOps[i]);
  return out;
}

}  // namespace

std::string_view op_name(const Request& request) { return kOps[request.index()]; }

std::string write_request(const Request& request) {
  std::string out = "{\"op\":";
  strict_json::append_string(out, op_name(request));
  std::visit(
      [&](const auto& record) {
        for_each_field<std::decay_t<decltype(record)>>([&](std::size_t, const auto& field) {
          out += ',';
          strict_json::append_string(out, field.name);
          out += ':';
          append_value(out, record.*field.member);
        });
      },
      request);
  out += '}';
  return out;
}

core::Result<Request, std::string> read_request(std::string_view line) {
  // The JSON text and "op" are checked while the line is read, so the first
  // fault in the text is the one reported; the parameters once the object is
  // complete, before trailing characters.
  std::optional<std::string> refusal;
  // Stays empty until a known name has been read, whereas op_seen is set as soon as the key
  // appears.
  std::optional<std::size_t> op;
  bool op_seen = false;
  std::optional<Request> request;
  auto at = [&](std::string message, std::size_t consumed) {
    return message + strict_json::position_suffix(line, consumed);
  };
  strict_json::Options options;
  // A null member means the root value is complete; otherwise the call comes once after the key
  // and once after the value. Each path that returns false sets refusal first, and the code after
  // the parse relies on that.
  options.watch_root = [&](const Value& root, const Member* member, bool value_read) {
    if (!member) {
      if (!root.is_object()) {
        refusal = at(strict_json::invalid_type(root, "internally tagged enum Request"), root.end);
      } else if (!op) {
        refusal = at("missing field `op`", root.end);
      } else if (auto read = read_variant(*op, root.members); !read) {
        // The parameters' refusals carry no position, unlike the others in this callback.
        refusal = std::move(read).error();
      } else {
        request = std::move(*read);
      }
      return !refusal;
    }
    if (member->key != "op") return true;
    if (!value_read) {
      if (!op_seen) {
        op_seen = true;
        return true;
      }
      // Whitespace after the repeated key counts as consumed, so two spaces before the colon move
      // the reported position by two.
      std::size_t consumed = member->key_end;
      while (consumed < line.size() && json_space(line[consumed])) ++consumed;
      refusal = at("duplicate field `op`", consumed);
      return false;
    }
    const Value& value = member->value;
    if (!value.is_string()) {
      bool nested = value.is_array() || value.is_object();
      // A nested value is reported where it begins, a scalar where it ends.
      refusal = at(strict_json::invalid_type(value, "variant identifier"), nested ? value.begin : value.end);
      return false;
    }
    for (std::size_t i = 0; i < kOps.size(); ++i) {
      if (kOps[i] == value.text) op = i;
    }
    // A second "op" was already refused at its key, so op can only have been set by this value.
    if (!op) refusal = at(fmt::format("unknown variant `{}`, expected one of {}", value.text, all_ops()), value.end);
    return op.has_value();
  };
  auto parsed = strict_json::parse(line, options);
  // The callback's refusal goes before the parser's own error. The request may already be filled
  // when trailing characters make the parse fail, so it is used only after both checks.
  if (refusal) return core::err(std::move(*refusal));
  if (!parsed) return core::err(parsed.error().describe());
  return std::move(*request);
}

template <class Record>
core::Result<Record, std::string> read_record(const Value& object) {
  // The name in the refusal comes from kName, which the parameter records have and the empty ones
  // such as Ping lack.
  if (!object.is_object()) return core::err(strict_json::invalid_type(object, fmt::format("struct {}", Record::kName)));
  return read_members<Record>(object.members);
}

// The template's body is visible in this source file only, so a record read elsewhere needs its
// line here or the program will not link.
template core::Result<LogsParams, std::string> read_record(const Value&);
template core::Result<LogLevelParams, std::string> read_record(const Value&);
template core::Result<HistoryParams, std::string> read_record(const Value&);
template core::Result<WordFixParams, std::string> read_record(const Value&);
template core::Result<RemoveWordFixParams, std::string> read_record(const Value&);
template core::Result<SettingsParams, std::string> read_record(const Value&);
template core::Result<FeedbackParams, std::string> read_record(const Value&);
template core::Result<TranscribeParams, std::string> read_record(const Value&);

std::string write_reply(const Reply& reply) {
  nlohmann::json object = nlohmann::json::object();
  if (reply.ok()) {
    object["ok"] = reply.value();
  } else {
    object["err"] = reply.error();
  }
  // The indent of -1 keeps the reply on one line, and false leaves non-ASCII text unescaped. The
  // default error handler would throw on invalid UTF-8 instead of replacing it.
  std::string out = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += '\n';
  return out;
}

}  // namespace mcp
