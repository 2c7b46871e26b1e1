/*
 * Tells MCP clients which arguments the tools take, by returning a parsed JSON Schema object for
 * each parameter record. The functions are independent of one another: each keeps its schema in a
 * local static, whose initialisation is thread-safe, and returns a reference to it. Nothing here
 * checks arguments; the property names, types and required lists restate by hand what the field
 * lists and optional members of the records accept, so a change to a record has to be made in both
 * places. The literals are parsed at run time, so a JSON syntax error compiles and throws at the
 * first call.
 */
#include "app/mcp/schemas.h"

namespace mcp {

// Each schema is written here as clients see it (members come out sorted by
// name); it is read once, on first use.

template <>
const nlohmann::json& input_schema<TranscribeParams>() {
  // In a raw string the \n of the description reaches the JSON parser as two characters, and the
  // parser turns it into the line break. "path" is required because the record's member is not
  // optional.
  static const nlohmann::json schema = nlohmann::json::parse(R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "properties": {
    "path": {
      "description": "Absolute path of a WAV file (any sample rate, mono or stereo). Convert\nother formats first, e.g. `ffmpeg -i in.m4a -ar 16000 -ac 1 out.wav`.",
      "type": "string"
    }
  },
  "required": ["path"],
  "type": "object"
})");
  return schema;
}

template <>
const nlohmann::json& input_schema<HistoryParams>() {
  // No "required" list, since each member is optional; the null in each type matches the reader,
  // which takes null as absent. The default and the cap of "limit" are told in the description
  // only: the schema itself sets just the minimum of 0, so 500 is valid against it.
  static const nlohmann::json schema = nlohmann::json::parse(R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "properties": {
    "app": {
      "description": "Only dictations delivered to this app (client name contains it, case-insensitive).",
      "type": ["string", "null"]
    },
    "limit": {
      "description": "Most dictations to return, newest first (default 10, at most 100).",
      "format": "uint",
      "minimum": 0,
      "type": ["integer", "null"]
    },
    "query": {
      "description": "Only dictations containing this text (case-insensitive).",
      "type": ["string", "null"]
    }
  },
  "type": "object"
})");
  return schema;
}

template <>
const nlohmann::json& input_schema<WordFixParams>() {
  // The backslashes before the inner quotes belong to the JSON text and must stay, or the
  // description would end early. Both members are required, but an empty string satisfies the
  // schema.
  static const nlohmann::json schema = nlohmann::json::parse(R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "properties": {
    "heard": {
      "description": "What Quorvane writes now, e.g. \"cloud code\".",
      "type": "string"
    },
    "meant": {
      "description": "What it should write instead, e.g. \"Claude Code\".",
      "type": "string"
    }
  },
  "required": ["heard", "meant"],
  "type": "object"
})");
  return schema;
}

template <>
const nlohmann::json& input_schema<RemoveWordFixParams>() {
  static const nlohmann::json schema = nlohmann::json::parse(R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "properties": {
    "heard": {
      "description": "The `heard` side of the fix to remove, e.g. \"cloud code\".",
      "type": "string"
    }
  },
  "required": ["heard"],
  "type": "object"
})");
  return schema;
}

template <>
const nlohmann::json& input_schema<SettingsParams>() {
  // The two enums are defined under "$defs" and referred to by name, so a renamed definition needs
  // its "$ref" renamed too. The anyOf with null makes each of them optional. Under oneOf exactly
  // one branch may match, so "top-center" must not be added to the enum list as well. A closing
  // parenthesis directly before a quote would end the raw string; the full stop after "portal"
  // prevents that.
  static const nlohmann::json schema = nlohmann::json::parse(R"({
  "$defs": {
    "OverlayPosition": {
      "description": "Where the overlay pill sits on the screen.",
      "oneOf": [
        {
          "enum": ["bottom-center", "top-right", "bottom-right"],
          "type": "string"
        },
        {
          "const": "top-center",
          "description": "Just under the top bar, away from GNOME's volume pop-up and the dock.",
          "type": "string"
        }
      ]
    },
    "ShortcutMode": {
      "oneOf": [
        {
          "const": "toggle",
          "description": "Press once to start, again to stop.",
          "type": "string"
        },
        {
          "const": "hold",
          "description": "Hold to talk, release to stop (needs press/release events: X11 or the portal).",
          "type": "string"
        }
      ]
    }
  },
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "properties": {
    "history_keep": {
      "description": "How many past dictations to keep (0 = none).",
      "format": "uint",
      "minimum": 0,
      "type": ["integer", "null"]
    },
    "mode": {
      "anyOf": [{"$ref": "#/$defs/ShortcutMode"}, {"type": "null"}],
      "description": "\"toggle\" (press to start, again to stop) or \"hold\" (hold to talk)."
    },
    "model_id": {
      "description": "Speech model id, one of the installed models listed by get_settings.",
      "type": ["string", "null"]
    },
    "overlay_position": {
      "anyOf": [{"$ref": "#/$defs/OverlayPosition"}, {"type": "null"}],
      "description": "Where the pill shows: \"top-center\", \"bottom-center\", \"top-right\" or \"bottom-right\"."
    }
  },
  "type": "object"
})");
  return schema;
}

template <>
const nlohmann::json& input_schema<FeedbackParams>() {
  // Only "message" is required; "email" may be left out or null, as its optional member allows.
  static const nlohmann::json schema = nlohmann::json::parse(R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "properties": {
    "email": {
      "description": "The user's email, only if they want an answer.",
      "type": ["string", "null"]
    },
    "message": {
      "description": "The feedback exactly as the user approved it. Only what is here is sent.",
      "type": "string"
    }
  },
  "required": ["message"],
  "type": "object"
})");
  return schema;
}

template <>
const nlohmann::json& input_schema<LogsParams>() {
  // Here too the default and the cap are prose for the client, and the schema enforces only a
  // non-negative integer.
  static const nlohmann::json schema = nlohmann::json::parse(R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "properties": {
    "filter": {
      "description": "Only lines containing this text (case-insensitive).",
      "type": ["string", "null"]
    },
    "lines": {
      "description": "How many of the most recent lines (default 100, at most 400).",
      "format": "uint",
      "minimum": 0,
      "type": ["integer", "null"]
    }
  },
  "type": "object"
})");
  return schema;
}

template <>
const nlohmann::json& input_schema<LogLevelParams>() {
  // The level is a plain string in the record and here, so the five names are guidance and "loud"
  // would be valid against the schema.
  static const nlohmann::json schema = nlohmann::json::parse(R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "properties": {
    "level": {
      "description": "One of \"error\", \"warn\", \"info\" (the default), \"debug\", \"trace\".",
      "type": "string"
    }
  },
  "required": ["level"],
  "type": "object"
})");
  return schema;
}

const nlohmann::json& empty_schema() {
  // Extra members are not forbidden, so an object such as {"x":1} also matches.
  static const nlohmann::json schema = nlohmann::json::parse(R"({"properties": {}, "type": "object"})");
  return schema;
}

}  // namespace mcp
