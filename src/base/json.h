// JSON helpers over nlohmann/json: times as RFC 3339 strings, and reading members of an object
// leniently (an absent or null member keeps its zero value) but type-checked, without
// exceptions. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace hushgate::base {

inline constexpr Fixed ErrBadJSON{"json: unexpected value"};

// A time as its JSON string (RFC 3339, offset kept).
[[nodiscard]] inline nlohmann::ordered_json TimeJSON(Time t) {
  return FormatRFC3339(t);
}

// Reads member `key` of the object `obj` into `out`. Absent or null members leave `out` as it
// is; a member of another type fails with ErrBadJSON (wrapped, naming the member).
[[nodiscard]] Status ReadMember(const nlohmann::json& obj, std::string_view key, bool& out);
[[nodiscard]] Status ReadMember(const nlohmann::json& obj, std::string_view key, std::int64_t& out);
[[nodiscard]] Status ReadMember(const nlohmann::json& obj, std::string_view key, std::string& out);
[[nodiscard]] Status ReadMember(const nlohmann::json& obj, std::string_view key, Time& out);
[[nodiscard]] Status ReadMember(const nlohmann::json& obj, std::string_view key,
                                std::vector<std::string>& out);

// The text of `j` for a file: `indent` spaces per level (-1: compact), bytes that are not
// UTF-8 replaced rather than thrown on.
[[nodiscard]] std::string DumpJSON(const nlohmann::ordered_json& j, int indent = -1);

}  // namespace hushgate::base
