#pragma once
// Owning handles for the GLib objects the input-method code passes around.
#include <gio/gio.h>

#include <string>
#include <utility>

namespace ime {

// A strong reference to a GObject; copies add references.
template <class T>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns.
  static GRef adopt(T* object) {
    GRef ref;
    ref.object_ = object;
    return ref;
  }
  // Adds a reference of its own.
  static GRef share(T* object) {
    if (object) g_object_ref(object);
    return adopt(object);
  }
  GRef(const GRef& other) : object_(other.object_) {
    if (object_) g_object_ref(object_);
  }
  GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GRef& operator=(GRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GRef() {
    if (object_) g_object_unref(object_);
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  bool operator==(const GRef& other) const { return object_ == other.object_; }

 private:
  T* object_ = nullptr;
};

// A GVariant reference. Adopting takes over the caller's reference, or sinks
// a floating value.
class VariantRef {
 public:
  VariantRef() = default;
  static VariantRef adopt(GVariant* value) {
    VariantRef ref;
    if (value && g_variant_is_floating(value)) g_variant_ref_sink(value);
    ref.value_ = value;
    return ref;
  }
  VariantRef(const VariantRef& other) : value_(other.value_ ? g_variant_ref(other.value_) : nullptr) {}
  VariantRef(VariantRef&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  VariantRef& operator=(VariantRef other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  ~VariantRef() {
    if (value_) g_variant_unref(value_);
  }
  GVariant* get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  GVariant* value_ = nullptr;
};

// A copyable GError.
class ErrorRef {
 public:
  ErrorRef() = default;
  static ErrorRef adopt(GError* error) {
    ErrorRef ref;
    ref.error_ = error;
    return ref;
  }
  static ErrorRef make(const char* message) {
    return adopt(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message));
  }
  ErrorRef(const ErrorRef& other) : error_(other.error_ ? g_error_copy(other.error_) : nullptr) {}
  ErrorRef(ErrorRef&& other) noexcept : error_(std::exchange(other.error_, nullptr)) {}
  ErrorRef& operator=(ErrorRef other) noexcept {
    std::swap(error_, other.error_);
    return *this;
  }
  ~ErrorRef() {
    if (error_) g_error_free(error_);
  }
  const GError* get() const { return error_; }
  std::string message() const { return error_ && error_->message ? error_->message : "unknown error"; }
  explicit operator bool() const { return error_ != nullptr; }

 private:
  GError* error_ = nullptr;
};

}  // namespace ime
