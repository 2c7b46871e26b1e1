/*
 * Success is the variant's index: 0 holds the value, 1 the error. A function returns a plain value
 * or err(...), and either converts implicitly to its Result. Callers test ok() first, because the
 * accessors check the state only with assert.
 */
#pragma once
// A value or an error, for every fallible operation. Errors are ready-to-show
// sentences or error records; nothing throws across module boundaries.
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace core {

template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  // Excluding Result itself keeps copies of a non-const Result on the copy constructor, which U&&
  // would otherwise outmatch.
  template <class U = T,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                     !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  // F may differ from E: err("text") carries a const char* that can fill a std::string error.
  // Building by index works even when T and E are the same type.
  template <class F>
  Result(Err<F> e) : state_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // *this is an lvalue even here, so std::move is needed to reach the && overload of value().
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(state_); }
  const E& error() const& { assert(!ok()); return std::get<1>(state_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

// Success without a value.
struct Unit {};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F>
  Result(Err<F> e) : error_(std::move(e.error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { assert(failed_); return error_; }
  E&& error() && { assert(failed_); return std::move(error_); }

 private:
  // Exists on success too, so E must be default-constructible here, unlike in the primary
  // template.
  E error_{};
  bool failed_ = false;
};

}  // namespace core
