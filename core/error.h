#pragma once
// The speech core's one error type: a kind with a fixed message.
#include <cstdint>
#include <string>
#include <system_error>

#include "core/result.h"

namespace core {

enum class ErrorKind : std::uint8_t {
  UnknownModel = 0,
  NotInstalled = 1,
  Download = 2,
  Damaged = 3,
  Cancelled = 4,
  LoadFailed = 5,
  Audio = 6,
  Io = 7,
  Other = 8,
  Thread = 9,
};

// The system's text for an errno value ("No such file or directory"). Inline:
// the launcher and the MCP client use it without the core library.
inline std::string errno_text(int errnum) { return std::system_category().message(errnum); }

class CoreError {
 public:
  static CoreError unknown_model(std::string id) { return {ErrorKind::UnknownModel, std::move(id)}; }
  static CoreError not_installed(std::string id) { return {ErrorKind::NotInstalled, std::move(id)}; }
  static CoreError download(std::string text) { return {ErrorKind::Download, std::move(text)}; }
  static CoreError damaged() { return {ErrorKind::Damaged, {}}; }
  static CoreError cancelled() { return {ErrorKind::Cancelled, {}}; }
  static CoreError load_failed(std::string id) { return {ErrorKind::LoadFailed, std::move(id)}; }
  static CoreError audio(std::string text) { return {ErrorKind::Audio, std::move(text)}; }
  // An operating-system I/O failure; the payload is the system's own text.
  static CoreError io(const std::error_code& code) { return {ErrorKind::Io, code.message()}; }
  static CoreError io_errno(int errnum) { return io(std::error_code(errnum, std::generic_category())); }
  // An I/O failure reported by a library in its own words (an archive reader).
  static CoreError io_text(std::string text) { return {ErrorKind::Io, std::move(text)}; }
  static CoreError other(std::string text) { return {ErrorKind::Other, std::move(text)}; }
  // A thread that could not start; the payload is the system's text.
  static CoreError thread(std::string text) { return {ErrorKind::Thread, std::move(text)}; }

  CoreError() = default;
  ErrorKind kind() const { return kind_; }
  // The payload: model id, text or I/O error text; empty for the kinds without one.
  const std::string& detail() const { return detail_; }
  // The only text form of the error.
  std::string message() const;

  bool operator==(const CoreError&) const = default;

 private:
  CoreError(ErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  ErrorKind kind_ = ErrorKind::Other;
  std::string detail_;
};

template <class T>
using CoreResult = Result<T, CoreError>;

}  // namespace core
