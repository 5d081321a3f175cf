#include "base/error.h"

namespace hushgate::base {

Error::Error(const Fixed& fixed)
    : text_(fixed.Text()), fixed_(&fixed), hasCode_(!fixed.Code().empty()), code_(fixed.Code()) {}

Error::Error(std::string text) : text_(std::move(text)) {}

Error Error::Coded(std::string code, Args args, std::string english) {
  Error err;
  err.text_ = std::move(english);
  err.hasCode_ = true;
  err.code_ = std::move(code);
  err.args_ = std::move(args);
  return err;
}

Error Wrap(Error inner, std::string_view context) {
  std::string text;
  text.reserve(context.size() + 2 + inner.Text().size());
  text.append(context).append(": ").append(inner.Text());
  return WrapAs(std::move(inner), std::move(text));
}

Error WrapAs(Error inner, std::string text) {
  Error err;
  err.text_ = std::move(text);
  err.cause_ = std::make_shared<const Error>(std::move(inner));
  return err;
}

bool Is(const Error& err, const Fixed& fixed) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->IsFixed(fixed)) {
      return true;
    }
  }
  return false;
}

}  // namespace hushgate::base
