#include "os/http_client.h"

#include <algorithm>

namespace hushgate::os {

std::optional<std::string_view> HttpResponse::Header(std::string_view name) const {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (const HttpHeader& h : Headers) {
    if (std::ranges::equal(h.Name, name, {}, lower, lower)) {
      return std::string_view(h.Value);
    }
  }
  return std::nullopt;
}

}  // namespace hushgate::os
