/*
 * Walks a position through a script: a reader that recognises its text moves the position just
 * past it, and one that fails leaves it where it was, so a caller can try another form. List is
 * built from Lit and Str and puts the position back itself, because its parts have already moved
 * it.
 */
#include "fakewin/ps.h"

namespace hushgate::fakewin {

bool ScriptCursor::Lit(std::string_view text) {
  if (!Peek(text)) {
    return false;
  }
  pos_ += text.size();
  return true;
}

std::size_t ScriptCursor::quoteAt(std::size_t at) const {
  constexpr std::string_view quotes[] = {"'", "\u2018", "\u2019", "\u201a", "\u201b"};
  for (std::string_view q : quotes) {
    if (s_.substr(at).starts_with(q)) {
      return q.size();
    }
  }
  return 0;
}

std::optional<std::string> ScriptCursor::Str() {
  std::size_t at = pos_;
  std::size_t q = quoteAt(at);
  if (q == 0) {
    return std::nullopt;
  }
  at += q;
  std::string out;
  while (at < s_.size()) {
    q = quoteAt(at);
    if (q == 0) {
      out.push_back(s_[at++]);
      continue;
    }
    // In 'it''s' the mark after t is followed by another, so one is kept and both are skipped,
    // giving it's. At the end of the script quoteAt returns 0, which closes the literal.
    const std::size_t q2 = quoteAt(at + q);
    if (q2 == 0) {  // the closing mark
      pos_ = at + q;
      return out;
    }
    out.append(s_.substr(at + q, q2));  // a doubled mark stands for the second one
    at += q + q2;
  }
  return std::nullopt;  // unterminated
}

std::optional<std::vector<std::string>> ScriptCursor::List() {
  const std::size_t start = pos_;
  if (!Lit("(")) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  if (Lit(")")) {
    return out;
  }
  for (;;) {
    auto item = Str();
    if (!item) {
      pos_ = start;
      return std::nullopt;
    }
    out.push_back(std::move(*item));
    if (Lit(")")) {
      return out;
    }
    if (!Lit(",")) {
      pos_ = start;
      return std::nullopt;
    }
  }
}

}  // namespace hushgate::fakewin
