/*
 * Turns an error's kind and payload into the one text shown for it; some kinds add a prefix,
 * others use a fixed sentence or the bare payload.
 */
#include "core/error.h"

#include <fmt/format.h>

namespace core {

std::string CoreError::message() const {
  switch (kind_) {
    case ErrorKind::UnknownModel:
      return fmt::format("unknown model id `{}`", detail_);
    case ErrorKind::NotInstalled:
      // The index 0 puts the same id into both places.
      return fmt::format("model `{0}` is not installed (run `quorvane-cli models download {0}`)", detail_);
    case ErrorKind::Download:
      return fmt::format("download failed: {}", detail_);
    case ErrorKind::Damaged:
      return "The download was damaged. Try again.";
    case ErrorKind::Cancelled:
      return "cancelled";
    case ErrorKind::LoadFailed:
      return fmt::format("failed to load model `{}` (sherpa-onnx returned null; check the files)", detail_);
    case ErrorKind::Audio:
      return fmt::format("audio: {}", detail_);
    case ErrorKind::Io:
      return fmt::format("io: {}", detail_);
    case ErrorKind::Other:
      return detail_;
    case ErrorKind::Thread:
      return fmt::format("could not start a thread: {}", detail_);
  }
  // Reached only when the kind holds a value outside the enumeration, since each named kind
  // returns above.
  return detail_;
}

}  // namespace core
