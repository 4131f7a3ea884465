// castrel's single error value.
//
// An Error is either "no error" (default-constructed) or a message with an
// optional cause. Wrapping reproduces the "prefix: cause" texts that peers and
// task reports rely on, and keeps the cause reachable for inspection.
// Errors are plain values: cheap to copy, safe to share between threads.
// Both Error and Result are [[nodiscard]]: a dropped one is a compile error
// (-Werror=unused-result); where dropping is right, say why beside a (void).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace castrel {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  static Error New(std::string message) { return Error(std::move(message), {}); }

  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }

  // "prefix: cause"; wrapping no error yields no error.
  static Error Wrap(std::string_view prefix, const Error& cause) {
    if (!cause) return {};
    return Error(fmt::format("{}: {}", prefix, cause.message()), cause.rep_);
  }

  // A full text built by the caller around the cause's text, keeping the
  // cause reachable (the "%w" form).
  static Error WithCause(std::string text, const Error& cause) {
    return Error(std::move(text), cause.rep_);
  }

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The text; "<nil>" for no error, as a "%v" of nothing prints.
  const std::string& message() const {
    static const std::string nil = "<nil>";
    return rep_ ? rep_->message : nil;
  }

  // The wrapped error, or no error.
  Error cause() const { return rep_ && rep_->cause ? Error(rep_->cause) : Error(); }

  // The innermost error of the chain (itself when it wraps nothing).
  Error root() const {
    Error e = *this;
    while (e.cause()) e = e.cause();
    return e;
  }

  // Whether this error or any error it wraps has exactly this text.
  bool Is(std::string_view text) const {
    for (Error e = *this; e; e = e.cause())
      if (e.message() == text) return true;
    return false;
  }

  bool Contains(std::string_view fragment) const {
    return message().find(fragment) != std::string::npos;
  }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  Error(std::string message, std::shared_ptr<const Rep> cause)
      : rep_(std::make_shared<const Rep>(Rep{std::move(message), std::move(cause)})) {}

  std::shared_ptr<const Rep> rep_;
};

// A value or the error that prevented it: std::expected, under a name the
// compiler can hold to [[nodiscard]] (an alias cannot carry the attribute).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error::Format(f, std::forward<Args>(args)...));
}

}  // namespace castrel

template <>
struct fmt::formatter<castrel::Error> : fmt::formatter<std::string_view> {
  auto format(const castrel::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
