// Error values and value-or-error results. Nothing in the library throws;
// every fallible operation returns one of these.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace tessel {

// Error is a nullable error value: a default-constructed Error means "no
// error". An error carries its text and optionally the error it wraps (its
// cause). Identity (for Is) is the object the error was created as, so a
// sentinel such as ErrParse can be recognised through any chain of wrapping.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : impl_(std::make_shared<Impl>(Impl{std::move(text), {}})) {}

  // Wrap builds an error whose text is `text` and whose cause is `cause`
  // (the "%w" of a message template: the caller formats the text).
  static Error Wrap(std::string text, Error cause) {
    Error e;
    e.impl_ = std::make_shared<Impl>(Impl{std::move(text), std::move(cause.impl_)});
    return e;
  }

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The error's text; empty for no error.
  const std::string& Text() const {
    static const std::string empty;
    return impl_ ? impl_->text : empty;
  }

  // The wrapped error, or no error.
  Error Cause() const {
    Error e;
    if (impl_) e.impl_ = impl_->cause;
    return e;
  }

  // Is reports whether this error or any error in its cause chain is the
  // very error `target` (created by the same constructor call).
  bool Is(const Error& target) const {
    if (!target.impl_) return !impl_;
    for (auto p = impl_; p; p = p->cause)
      if (p == target.impl_) return true;
    return false;
  }

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Impl> cause;
  };
  std::shared_ptr<const Impl> impl_;
};

// What value() of a Result that holds an error throws: asking for the
// value without checking ok() first is a mistake of the caller's, and the
// exception carries the error's text so that the mistake shows what went
// wrong.
class BadResultAccess : public std::logic_error {
 public:
  explicit BadResultAccess(const Error& e) : std::logic_error("value() of a Result holding an error: " + e.Text()) {}
};

// Result holds either a value or an error. value() (and -> and *) may only
// be called when ok(); on an error they throw BadResultAccess.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    check();
    return std::get<0>(v_);
  }
  const T& value() const& {
    check();
    return std::get<0>(v_);
  }
  T&& value() && {
    check();
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  void check() const {
    if (!ok()) throw BadResultAccess(std::get<1>(v_));
  }
  std::variant<T, Error> v_;
};

}  // namespace tessel
