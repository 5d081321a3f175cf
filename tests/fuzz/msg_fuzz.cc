// The coded-message reader (msg::Read), which takes text from the service's errors as the
// window receives them. Checks: a text that reads as a wire form is written back by
// msg::wired into a text that reads the same; codes hold only the code characters; integer
// arguments are the numbers the text holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <source_location>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"
#include "msg/msg.h"

namespace {

using namespace hushgate;

bool codeChars(std::string_view code) {
  for (const char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) {
      return false;
    }
  }
  return !code.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto w = msg::Read(text);
  if (!w) {
    return 0;
  }
  check(codeChars(w->Code));
  check(text.starts_with("[[" + w->Code + "|"));
  check(text.ends_with(w->English));

  // Written back and read again: the same code, arguments and English text.
  const std::string again = msg::wired(w->Code, w->Args, w->English).Text();
  const auto w2 = msg::Read(again);
  check(w2.has_value());
  check(w2->Code == w->Code && w2->Args == w->Args && w2->English == w->English);
  check(msg::Read(msg::wired(w2->Code, w2->Args, w2->English).Text())->Args == w->Args);

  // Each argument is what the text's JSON object holds under its key.
  if (!w->Args.empty()) {
    const std::size_t open = w->Code.size() + 3;
    const std::size_t close = text.find("}]]", open);
    check(close != std::string_view::npos);
    const auto j = nlohmann::json::parse(text.substr(open, close + 1 - open), nullptr, false);
    check(j.is_object());
    for (const auto& [key, value] : w->Args) {
      check(j.contains(key));
      const auto& jv = j[key];
      if (const auto* n = std::get_if<std::int64_t>(&value)) {
        check(jv.is_number_integer());
        if (jv.is_number_unsigned()) {
          check(jv.get<std::uint64_t>() <=
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
                static_cast<std::int64_t>(jv.get<std::uint64_t>()) == *n);
        } else {
          check(jv.get<std::int64_t>() == *n);
        }
      } else if (const auto* d = std::get_if<double>(&value)) {
        check(jv.is_number_float() && jv.get<double>() == *d);
      } else {
        check(jv.is_string() && jv.get<std::string>() == std::get<std::string>(value));
      }
    }
  }
  return 0;
}
