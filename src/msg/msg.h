// Coded messages: every error a user may see carries a stable message code and named
// arguments beside its English sentence, so the window can show it in the user's language.
// The program has one error type, base::Error; a coded error is a base::Error made with
// base::Error::Coded (or a coded base::Fixed), and wrapping keeps it findable. The wire form
// carries code, arguments and English text through channels that pass only one line of text:
//
//   [[lock.extend_range|{"max":365}]] extend by 1 to 365 days
//
// Everything here is a pure function of its arguments and safe from any thread.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace hushgate::msg {

// What a coded error offers: its message code and the arguments of its sentence.
struct Coded {
  std::string Code;
  base::Args Args;
};

// A value that offers a message code, such as lock's TermActiveError, which computes its
// arguments when asked. base::Error offers its code through HasCode/Code/Arguments.
template <typename T>
concept Coder = requires(const T& t) {
  { t.MsgCode() } -> std::convertible_to<Coded>;
  { t.Text() } -> std::convertible_to<std::string>;
};

// The error of a Coder: its text with its code and arguments.
template <Coder T>
[[nodiscard]] base::Error Of(const T& coder) {
  Coded c = coder.MsgCode();
  return base::Error::Coded(std::move(c.Code), std::move(c.Args), coder.Text());
}

// A coded error without arguments.
[[nodiscard]] base::Error New(std::string code, std::string english);

// A coded error with `args` whose English text is `format` filled with `values` (fmt syntax).
template <typename... V>
[[nodiscard]] base::Error Newf(std::string code, base::Args args, fmt::format_string<V...> format,
                               V&&... values) {
  return base::Error::Coded(std::move(code), std::move(args),
                            fmt::format(format, std::forward<V>(values)...));
}

// The code and arguments of the first error in `err`'s chain (outermost first) that offers a
// code; nothing when none does or when that one's code is empty.
[[nodiscard]] std::optional<Coded> From(const base::Error& err);

// A plain error whose text is the wire form of `err`'s code and arguments with `err`'s whole
// text (wrapping context included) as the English part; `err` itself when it is not coded.
[[nodiscard]] base::Error Wire(const base::Error& err);
// The text of Wire(err).
[[nodiscard]] std::string WireText(const base::Error& err);
// The wire form of code, arguments and English text, as a plain error.
[[nodiscard]] base::Error wired(std::string_view code, const base::Args& args,
                                std::string_view english);

// The compact JSON object of arguments: keys in byte order, no blanks.
[[nodiscard]] std::string ArgsJSON(const base::Args& args);

// A wire form read back.
struct Wired {
  std::string Code;
  base::Args Args;
  std::string English;
};

// Reads a wire form. Nothing when `text` is not one (then it is a plain message shown as it
// is), also when its argument object is not JSON of numbers and strings, or holds a whole
// number outside 64 bits or a number outside the range of a double.
[[nodiscard]] std::optional<Wired> Read(std::string_view text);

}  // namespace hushgate::msg
