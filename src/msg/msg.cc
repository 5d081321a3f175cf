#include "msg/msg.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace hushgate::msg {
namespace {

bool isCodeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

std::string wireText(std::string_view code, const base::Args& args, std::string_view english) {
  std::string out = "[[";
  out.append(code).append("|");
  if (!args.empty()) {
    out += ArgsJSON(args);
  }
  out.append("]] ").append(english);
  return out;
}

std::optional<base::Args> parseArgs(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return std::nullopt;
  }
  base::Args args;
  for (const auto& [key, value] : j.items()) {
    if (value.is_string()) {
      args.emplace(key, value.get<std::string>());
    } else if (value.is_number_integer()) {
      // An unsigned number past the signed range would wrap to a negative one.
      if (value.is_number_unsigned() &&
          value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      args.emplace(key, value.get<std::int64_t>());
    } else {
      return std::nullopt;
    }
  }
  return args;
}

}  // namespace

base::Error New(std::string code, std::string english) {
  return base::Error::Coded(std::move(code), {}, std::move(english));
}

std::optional<Coded> From(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->HasCode()) {
      if (e->Code().empty()) {
        return std::nullopt;
      }
      return Coded{std::string(e->Code()), e->Arguments()};
    }
  }
  return std::nullopt;
}

base::Error Wire(const base::Error& err) {
  auto coded = From(err);
  if (!coded) {
    return err;
  }
  return base::Error(wireText(coded->Code, coded->Args, err.Text()));
}

std::string WireText(const base::Error& err) {
  return Wire(err).Text();
}

base::Error wired(std::string_view code, const base::Args& args, std::string_view english) {
  return base::Error(wireText(code, args, english));
}

std::string ArgsJSON(const base::Args& args) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [key, value] : args) {
    if (const auto* n = std::get_if<std::int64_t>(&value)) {
      j[key] = *n;
    } else {
      j[key] = std::get<std::string>(value);
    }
  }
  // nlohmann keeps object keys sorted by bytes; bad UTF-8 is replaced rather than thrown on.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Wired> Read(std::string_view text) {
  // ^\[\[([a-z0-9_.]+)\|(\{.*?\})?\]\] ?
  if (!text.starts_with("[[")) {
    return std::nullopt;
  }
  std::size_t pos = 2;
  while (pos < text.size() && isCodeChar(text[pos])) {
    ++pos;
  }
  if (pos == 2 || pos >= text.size() || text[pos] != '|') {
    return std::nullopt;
  }
  Wired out;
  out.Code = std::string(text.substr(2, pos - 2));
  ++pos;
  if (pos < text.size() && text[pos] == '{') {
    // The shortest "{...}" directly followed by "]]", within one line.
    for (std::size_t end = pos + 1; end < text.size() && text[end] != '\n' && text[end] != '\r';
         ++end) {
      if (text[end] == '}' && text.substr(end + 1).starts_with("]]")) {
        auto args = parseArgs(text.substr(pos, end + 1 - pos));
        if (!args) {
          return std::nullopt;
        }
        out.Args = std::move(*args);
        pos = end + 1;
        break;
      }
    }
  }
  if (!text.substr(pos).starts_with("]]")) {
    return std::nullopt;
  }
  pos += 2;
  if (pos < text.size() && text[pos] == ' ') {
    ++pos;
  }
  out.English = std::string(text.substr(pos));
  return out;
}

}  // namespace hushgate::msg
