/*
 * Turns a speaker profile into compact JSON and back. Writing builds the text directly, with
 * format_f32 laying out each float. Reading goes in two steps: strict_json::parse makes a value
 * tree, then read_object or read_array walks it through a Reader, which fills the profile field by
 * field. The first fault stops the walk and travels up with a byte offset, which
 * deserialize_profile turns into a line and column. Embedding components may still come out
 * infinite; load_profile in speaker.cc refuses those.
 */
#include "core/speaker-profile.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <optional>

#include "core/strict-json.h"

namespace core::speaker {
namespace {

using strict_json::Kind;
using strict_json::Value;

constexpr std::string_view kStruct = "struct SpeakerProfile";
// The order matters: an index into this list is the case number in Reader::field, the slot in
// read_object's seen flags and the position in the array form.
constexpr std::string_view kFields[] = {"version", "model_id", "enrolled_secs", "embeddings"};

// The first fault found while reading the value tree, with the bytes that the
// reader had consumed when it found it.
struct Fault {
  std::string message;
  // A byte offset into the parsed text; position_suffix turns it into line and column.
  std::size_t consumed = 0;
};

// A scalar counts as read once its last byte is; a list or map is refused on
// sight, before its bracket.
std::size_t refusal_point(const Value& value) {
  return value.kind == Kind::Array || value.kind == Kind::Object ? value.begin : value.end;
}

Fault type_fault(const Value& value, std::string_view expected) {
  return {strict_json::invalid_type(value, expected), refusal_point(value)};
}

// Converts single values to the types of the profile. Each method gives nullopt on a mismatch and
// leaves the reason in fault, so callers only pass the failure on.
class Reader {
 public:
  std::optional<Fault> fault;

  // Whole numbers from 0 to 4294967295 pass. A larger or negative integer is an invalid value,
  // while a number that fits neither integer form, such as 1.5, is an invalid type.
  std::optional<std::uint32_t> u32(const Value& value) {
    if (value.kind != Kind::Number) return fail(type_fault(value, "u32"));
    if (auto u = value.as_u64()) {
      if (*u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*u);
      return fail({fmt::format("invalid value: integer `{}`, expected u32", value.text), value.end});
    }
    if (value.as_i64()) return fail({fmt::format("invalid value: integer `{}`, expected u32", value.text), value.end});
    return fail(type_fault(value, "u32"));
  }

  // Refuses what overflows a double, such as 1e400, but lets 1e39 through as an infinite float.
  // Embedding components are read this way; enrolled_secs goes through finite_f32.
  std::optional<float> f32(const Value& value) {
    if (value.kind != Kind::Number) return fail(type_fault(value, "f32"));
    const double wide = value.as_double();
    if (!std::isfinite(wide)) return fail({"number out of range", value.end});
    return static_cast<float>(wide);
  }

  // A number beyond the float range would read as infinity and be written
  // back as null, which cannot be read again.
  std::optional<float> finite_f32(const Value& value) {
    auto f = f32(value);
    if (f && !std::isfinite(*f)) return fail({"number out of range", value.end});
    return f;
  }

  std::optional<std::string> string(const Value& value) {
    if (value.kind != Kind::String) return fail(type_fault(value, "a string"));
    return value.text;
  }

  std::optional<std::vector<float>> floats(const Value& value) {
    if (value.kind != Kind::Array) return fail(type_fault(value, "a sequence"));
    std::vector<float> out;
    out.reserve(value.items.size());
    for (const Value& item : value.items) {
      auto f = f32(item);
      if (!f) return std::nullopt;
      out.push_back(*f);
    }
    return out;
  }

  std::optional<std::vector<std::vector<float>>> embeddings(const Value& value) {
    if (value.kind != Kind::Array) return fail(type_fault(value, "a sequence"));
    std::vector<std::vector<float>> out;
    out.reserve(value.items.size());
    for (const Value& item : value.items) {
      auto list = floats(item);
      if (!list) return std::nullopt;
      out.push_back(std::move(*list));
    }
    return out;
  }

  // Field i of the profile from its value; false on a fault.
  bool field(std::size_t i, const Value& value, SpeakerProfile& out) {
    switch (i) {
      case 0: return assign(u32(value), out.version);
      case 1: return assign(string(value), out.model_id);
      case 2: return assign(finite_f32(value), out.enrolled_secs);
      default: return assign(embeddings(value), out.embeddings);
    }
  }

 private:
  // Keeps the earliest fault. Returning nullopt_t lets the same call end methods of different
  // optional types.
  std::nullopt_t fail(Fault f) {
    if (!fault) fault = std::move(f);
    return std::nullopt;
  }
  // Leaves the target untouched when the value is missing.
  template <class T>
  static bool assign(std::optional<T> value, T& to) {
    if (!value) return false;
    to = std::move(*value);
    return true;
  }
};

// Members are handled in document order, so the fault nearest the start of the text is reported
// first. Missing fields are looked for only after every member was read, in the order of kFields.
std::optional<Fault> read_object(const Value& object, SpeakerProfile& out) {
  Reader reader;
  bool seen[std::size(kFields)] = {};
  for (const strict_json::Member& member : object.members) {
    std::size_t i = 0;
    while (i < std::size(kFields) && kFields[i] != member.key) ++i;
    if (i == std::size(kFields)) continue;  // other keys are skipped
    // Checked before the value is read, so a repeated key is reported even if its second value is
    // also wrong.
    if (seen[i]) return Fault{fmt::format("duplicate field `{}`", kFields[i]), member.key_end};
    seen[i] = true;
    if (!reader.field(i, member.value, out)) return reader.fault;
  }
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    if (!seen[i]) return Fault{fmt::format("missing field `{}`", kFields[i]), object.end};
  }
  return std::nullopt;
}

// Fields are taken by position. For [1,"m"] the first two are read, then index 2 finds no item and
// is itself the length to report.
std::optional<Fault> read_array(const Value& array, SpeakerProfile& out) {
  Reader reader;
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    if (i >= array.items.size()) {
      return Fault{fmt::format("invalid length {}, expected {} with {} elements", i, kStruct, std::size(kFields)),
                   array.end};
    }
    if (!reader.field(i, array.items[i], out)) return reader.fault;
  }
  if (array.items.size() > std::size(kFields)) {
    // One byte into the first surplus item: in [1,"m",1,[[1]],5] the 5 starts at offset 15, which
    // gives column 16.
    return Fault{"trailing characters", array.items[std::size(kFields)].begin + 1};
  }
  return std::nullopt;
}

void append_floats(std::string& out, const std::vector<float>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += format_f32(values[i]);
  }
  out += ']';
}

}  // namespace

std::string format_f32(float value) {
  if (!std::isfinite(value)) return "null";
  // The shortest round-trip digits come from to_chars; the layout is ours:
  // plain decimals from 1e-6 up to 13 integer digits, else d.ddde-x.
  char buf[32];
  // Without a precision argument to_chars writes the fewest digits that read back exactly. A float
  // needs at most 9 digits, so sign, point and exponent fit easily in 32 bytes.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "null";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars takes no leading plus; with it left in, the exponent would stay 0 and 12 would come
  // out as 1.2.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Zero is settled here, after the sign was written, so -0.0 keeps its minus.
  if (digits == "0") return out + "0.0";

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // All digits lie before the point: 1.235e9 has digits 1235 and point 10, so six zeros follow,
  // giving 1235000000.0.
  if (point >= length && point <= 13) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 13) {
    // The point falls inside the digits: 8.0625 has digits 80625 and point 1.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -6 && point <= 0) {
    // 0.0123 has digits 123 and point -1, so one zero goes between "0." and the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    // Subtracting 1 gives back the exponent, now without padding or plus sign: 1.5e-07 becomes
    // 1.5e-7.
    out += fmt::format("e{}", point - 1);
  }
  return out;
}

// Checks nothing: a value that is not finite is written as null, and the result then cannot be
// read back.
std::string serialize_profile(const SpeakerProfile& profile) {
  std::string out = fmt::format("{{\"version\":{},\"model_id\":", profile.version);
  strict_json::append_string(out, profile.model_id);
  out += ",\"enrolled_secs\":";
  out += format_f32(profile.enrolled_secs);
  out += ",\"embeddings\":[";
  for (std::size_t i = 0; i < profile.embeddings.size(); ++i) {
    if (i > 0) out += ',';
    append_floats(out, profile.embeddings[i]);
  }
  out += "]}";
  return out;
}

Result<SpeakerProfile, std::string> deserialize_profile(std::string_view text) {
  auto parsed = strict_json::parse(text);
  if (!parsed) return err(parsed.error().describe());
  const Value& value = *parsed;
  SpeakerProfile profile;
  std::optional<Fault> fault;
  if (value.kind == Kind::Object) {
    fault = read_object(value, profile);
  } else if (value.kind == Kind::Array) {
    fault = read_array(value, profile);
  } else {
    fault = type_fault(value, kStruct);
  }
  // The offset counts bytes of this same text, so the suffix must be computed from it. The partly
  // filled profile is dropped.
  if (fault) return err(fault->message + strict_json::position_suffix(text, fault->consumed));
  return profile;
}

}  // namespace core::speaker
