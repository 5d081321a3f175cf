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

bool IsLoopbackURL(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    return false;
  }
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) {
    return false;  // user information: not a form the programs use
  }
  std::string_view host;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    host = rest.substr(1, close - 1);
    return host == "::1";
  }
  host = rest.substr(0, rest.find(':'));
  std::string lower(host);
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  });
  if (lower == "localhost") {
    return true;
  }
  // 127.a.b.c written as four decimal parts.
  if (!lower.starts_with("127.")) {
    return false;
  }
  int parts = 0;
  std::size_t digits = 0;
  for (const char c : lower) {
    if (c == '.') {
      if (digits == 0) {
        return false;
      }
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

}  // namespace hushgate::os
