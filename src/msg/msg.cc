#include "msg/msg.h"

#include <cmath>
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

// Reads a flat JSON object of numbers and strings. Whole numbers are read exactly as 64-bit
// integers; one outside that range is refused rather than cut, and so is a number past the
// range of a double. Other numbers are doubles.
class ArgsReader final : public nlohmann::json::json_sax_t {
 public:
  base::Args args;

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t v) override { return put(std::int64_t{v}); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    return put(static_cast<std::int64_t>(v));
  }
  bool number_float(number_float_t v, const string_t& text) override {
    // Without a fraction or an exponent it is a whole number too large for 64 bits.
    if (text.find_first_of(".eE") == string_t::npos || !std::isfinite(v)) {
      return false;
    }
    return put(double{v});
  }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return ++depth_ == 1; }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool put(base::ArgValue v) {
    if (depth_ != 1) {
      return false;
    }
    args.insert_or_assign(std::move(key_), std::move(v));  // a repeated key: the last wins
    return true;
  }

  int depth_ = 0;
  std::string key_;
};

std::optional<base::Args> parseArgs(std::string_view text) {
  ArgsReader reader;
  try {
    if (!nlohmann::json::sax_parse(text, &reader)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::move(reader.args);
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
    } else if (const auto* d = std::get_if<double>(&value)) {
      j[key] = *d;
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
