#include "base/json.h"

namespace hushgate::base {
namespace {

// The member, or null when absent or null.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) {
    return nullptr;
  }
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return nullptr;
  }
  return &*it;
}

std::unexpected<Error> bad(std::string_view key, std::string_view want) {
  return Fail(WrapAs(Error(ErrBadJSON), fmt::format("json: \"{}\" is not {}", key, want)));
}

}  // namespace

Status ReadMember(const nlohmann::json& obj, std::string_view key, bool& out) {
  if (const auto* m = member(obj, key)) {
    if (!m->is_boolean()) {
      return bad(key, "a boolean");
    }
    out = m->get<bool>();
  }
  return {};
}

Status ReadMember(const nlohmann::json& obj, std::string_view key, std::int64_t& out) {
  if (const auto* m = member(obj, key)) {
    if (m->is_number_unsigned()) {
      const auto v = m->get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(INT64_MAX)) {
        return bad(key, "a 64-bit integer");
      }
      out = static_cast<std::int64_t>(v);
    } else if (m->is_number_integer()) {
      out = m->get<std::int64_t>();
    } else {
      return bad(key, "an integer");
    }
  }
  return {};
}

Status ReadMember(const nlohmann::json& obj, std::string_view key, std::string& out) {
  if (const auto* m = member(obj, key)) {
    if (!m->is_string()) {
      return bad(key, "a string");
    }
    out = m->get<std::string>();
  }
  return {};
}

Status ReadMember(const nlohmann::json& obj, std::string_view key, Time& out) {
  if (const auto* m = member(obj, key)) {
    if (!m->is_string()) {
      return bad(key, "a time");
    }
    auto t = ParseRFC3339(m->get_ref<const std::string&>());
    if (!t) {
      return Fail(Wrap(std::move(t.error()), fmt::format("json: \"{}\"", key)));
    }
    out = *t;
  }
  return {};
}

Status ReadMember(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out) {
  if (const auto* m = member(obj, key)) {
    if (!m->is_array()) {
      return bad(key, "a list of strings");
    }
    std::vector<std::string> items;
    items.reserve(m->size());
    for (const auto& item : *m) {
      if (!item.is_string()) {
        return bad(key, "a list of strings");
      }
      items.push_back(item.get<std::string>());
    }
    out = std::move(items);
  }
  return {};
}

std::string DumpJSON(const nlohmann::ordered_json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace hushgate::base
