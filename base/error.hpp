// Errors are values: a message, an optional wrapped cause, and identity for
// sentinels. Copying is cheap (shared, immutable).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  static Error New(std::string message);
  // Replaces the first "%w" of format with the cause's text and keeps the
  // cause reachable; without "%w" the text is appended after ": ".
  static Error Wrap(std::string_view format, const Error& cause);
  // Several errors as one; the text is their texts joined by line feeds.
  static Error Join(std::vector<Error> errors);

  explicit operator bool() const { return impl_ != nullptr; }
  const std::string& Message() const;
  Error Cause() const;
  const std::vector<Error>& Joined() const;

  // Identity through the wrapping chain (and through joined errors).
  bool Is(const Error& target) const;
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
    std::vector<Error> joined;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)), ok_(true) {}  // NOLINT
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const T& value() const& { return value_; }
  T& value() & { return value_; }
  T&& value() && { return std::move(value_); }
  const T& operator*() const& { return value_; }
  T& operator*() & { return value_; }
  const T* operator->() const { return &value_; }
  T* operator->() { return &value_; }
  const Error& error() const { return error_; }

 private:
  T value_{};
  Error error_;
  bool ok_;
};

}  // namespace velmora
