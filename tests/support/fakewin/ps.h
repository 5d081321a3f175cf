// Reading the PowerShell the product generates, for the simulated Windows: a cursor that
// matches exact text and reads single-quoted literals and literal lists, so that each script
// form is recognised exactly and a changed script is not.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hushgate::fakewin {

class ScriptCursor {
 public:
  explicit ScriptCursor(std::string_view script) : s_(script) {}

  // Consumes `text` if the script continues with it exactly.
  bool Lit(std::string_view text);
  // Consumes a single-quoted literal ('', and the typographic quotes, doubled inside) and
  // returns its value.
  std::optional<std::string> Str();
  // Consumes "(" literal ("," literal)* ")" or "()".
  std::optional<std::vector<std::string>> List();
  bool AtEnd() const { return pos_ == s_.size(); }
  bool Peek(std::string_view text) const { return s_.substr(pos_).starts_with(text); }

 private:
  // The length of the quotation mark at `at`, or 0.
  std::size_t quoteAt(std::size_t at) const;

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace hushgate::fakewin
