#include "userblock/listbuild.h"

#include <algorithm>

#include "base/strings.h"

extern "C" const char hushgate_critical_begin[];
extern "C" const char hushgate_critical_end[];
extern "C" const char hushgate_popular_begin[];
extern "C" const char hushgate_popular_end[];

namespace hushgate::userblock::listbuild {
namespace {

bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  return std::ranges::all_of(label, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool valid(std::string_view d) {
  if (d.size() < 3 || d.size() > 253 || d.find('.') == std::string_view::npos) {
    return false;
  }
  if (std::ranges::all_of(d, [](char c) { return c == '.' || (c >= '0' && c <= '9'); })) {
    return false;
  }
  for (std::size_t start = 0;;) {
    const std::size_t dot = d.find('.', start);
    if (!validLabel(d.substr(start, dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    start = dot + 1;
  }
}

}  // namespace

Domain Normalize(std::string_view text) {
  std::string d = base::ToLowerASCII(base::TrimSpace(text));
  if (d.ends_with('.')) {
    d.pop_back();
  }
  if (d.starts_with("*.")) {
    d.erase(0, 2);
  }
  const bool ok = valid(d);
  return {std::move(d), ok};
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = base::TrimSpace(line.substr(0, line.find('#')));
    if (!line.empty()) {
      out.emplace_back(line);
    }
  }
  return out;
}

std::string_view CriticalText() {
  return {hushgate_critical_begin,
          static_cast<std::size_t>(hushgate_critical_end - hushgate_critical_begin)};
}

std::string_view PopularText() {
  return {hushgate_popular_begin,
          static_cast<std::size_t>(hushgate_popular_end - hushgate_popular_begin)};
}

std::vector<std::string> Critical() {
  return Lines(CriticalText());
}

std::vector<std::string> Popular() {
  return Lines(PopularText());
}

}  // namespace hushgate::userblock::listbuild
