// Error values shared by every module: a message, an optional wrapped cause, and for
// user-facing errors a message code with named arguments. Results are
// std::expected<T, base::Error>; no exception crosses a module boundary.
//
// Fixed errors are constants declared once (`inline constexpr base::Fixed ErrX{...}`) and
// recognised by identity through any number of wraps with base::Is, never by text.
// Error values are immutable after construction and safe to copy between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace hushgate::base {

// Argument values of a coded error are JSON numbers (whole numbers as 64-bit integers, others
// as finite doubles) or strings; keys sort by bytes.
using ArgValue = std::variant<std::int64_t, double, std::string>;
using Args = std::map<std::string, ArgValue, std::less<>>;

// A module's fixed error. Its address is its identity, so it cannot be copied.
class Fixed {
 public:
  constexpr explicit Fixed(std::string_view text) : text_(text) {}
  // A fixed error that also carries a message code (dotted lower case, no arguments).
  constexpr Fixed(std::string_view code, std::string_view text) : code_(code), text_(text) {}
  Fixed(const Fixed&) = delete;
  Fixed& operator=(const Fixed&) = delete;

  constexpr std::string_view Code() const { return code_; }
  constexpr std::string_view Text() const { return text_; }

 private:
  std::string_view code_;
  std::string_view text_;
};

class Error {
 public:
  // The fixed error itself (implicit so that a Fixed can stand where an Error is expected).
  Error(const Fixed& fixed);  // NOLINT(google-explicit-constructor)
  // A plain error with this text.
  explicit Error(std::string text);
  // A coded error: its text is `english`; it reports `code` and `args` as its message code
  // (an empty code marks an error that offers a code but has none).
  static Error Coded(std::string code, Args args, std::string english);

  // The whole text, wrapping context included ("context: inner").
  const std::string& Text() const { return text_; }
  // The error this one wraps, or null.
  const Error* Cause() const { return cause_.get(); }
  // Whether this error itself (not its causes) offers a message code, and the code.
  bool HasCode() const { return hasCode_; }
  std::string_view Code() const { return code_; }
  const Args& Arguments() const { return args_; }
  // Whether this error itself (not its causes) is `fixed`.
  bool IsFixed(const Fixed& fixed) const { return fixed_ == &fixed; }

  friend Error Wrap(Error inner, std::string_view context);
  friend Error WrapAs(Error inner, std::string text);

 private:
  Error() = default;

  std::string text_;
  const Fixed* fixed_ = nullptr;
  bool hasCode_ = false;
  std::string code_;
  Args args_;
  std::shared_ptr<const Error> cause_;
};

// "context: inner text", keeping `inner` findable.
[[nodiscard]] Error Wrap(Error inner, std::string_view context);
// An error with a text of the caller's making that wraps `inner` (for formats in which the
// inner text is not simply at the end).
[[nodiscard]] Error WrapAs(Error inner, std::string text);
// True when `err` or anything it wraps is `fixed`.
[[nodiscard]] bool Is(const Error& err, const Fixed& fixed);

// A plain error whose text is formatted with fmt.
template <typename... A>
[[nodiscard]] Error Errorf(fmt::format_string<A...> format, A&&... args) {
  return Error(fmt::format(format, std::forward<A>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// `return base::Fail(ErrX);` from a function returning a Result.
[[nodiscard]] inline std::unexpected<Error> Fail(const Fixed& fixed) {
  return std::unexpected<Error>(Error(fixed));
}
[[nodiscard]] inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

}  // namespace hushgate::base
