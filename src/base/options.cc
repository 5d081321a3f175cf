/*
 * Each registration stores an untyped pointer to the caller's variable and the default as text, so
 * defaults and command-line values go through the same conversion in set. Parse writes the
 * defaults first, then walks the arguments left to right, looking each name up with find. The
 * first failure goes to fail, which prints the option list and either ends the process or hands
 * the error back. Register options before calling Parse; values applied before a failure stay in
 * their variables.
 */
#include "base/options.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace hushgate::base {

OptionSet::OptionSet(std::string name, OnError onError, std::FILE* out)
    : name_(std::move(name)), onError_(onError), out_(out) {}

void OptionSet::String(std::string& target, std::string name, std::string def, std::string help) {
  options_.push_back({std::move(name), std::move(help), Kind::String, &target, std::move(def)});
}

void OptionSet::Bool(bool& target, std::string name, bool def, std::string help) {
  // The default becomes one of the spellings that set accepts when Parse applies it.
  options_.push_back(
      {std::move(name), std::move(help), Kind::Bool, &target, def ? "true" : "false"});
}

void OptionSet::Int(std::int64_t& target, std::string name, std::int64_t def, std::string help) {
  options_.push_back({std::move(name), std::move(help), Kind::Int, &target, std::to_string(def)});
}

// A linear scan: of two options with the same name, the first registered wins. The pointer refers
// into options_, so registering another option can invalidate it.
const OptionSet::Option* OptionSet::find(std::string_view name) const {
  for (const Option& o : options_) {
    if (o.name == name) {
      return &o;
    }
  }
  return nullptr;
}

Status OptionSet::set(const Option& opt, std::string_view value) const {
  switch (opt.kind) {
    case Kind::String:
      *static_cast<std::string*>(opt.target) = std::string(value);
      return {};
    case Kind::Bool: {
      constexpr std::string_view yes[] = {"1", "t", "T", "true", "TRUE", "True"};
      constexpr std::string_view no[] = {"0", "f", "F", "false", "FALSE", "False"};
      if (std::find(std::begin(yes), std::end(yes), value) != std::end(yes)) {
        *static_cast<bool*>(opt.target) = true;
        return {};
      }
      if (std::find(std::begin(no), std::end(no), value) != std::end(no)) {
        *static_cast<bool*>(opt.target) = false;
        return {};
      }
      return Fail(Errorf("invalid boolean value \"{}\" for -{}", value, opt.name));
    }
    case Kind::Int: {
      std::int64_t n = 0;
      const char* end = value.data() + value.size();
      auto [ptr, ec] = std::from_chars(value.data(), end, n);
      // The end check refuses "12x", where reading stops at the x, and ec reports a number too
      // large for 64 bits. The target is written only after these checks.
      if (value.empty() || ec != std::errc() || ptr != end) {
        return Fail(Errorf("invalid value \"{}\" for option -{}: not a whole number", value,
                           opt.name));
      }
      *static_cast<std::int64_t*>(opt.target) = n;
      return {};
    }
  }
  return Fail(Errorf("option -{} has an unknown kind", opt.name));
}

Result<std::vector<std::string>> OptionSet::fail(Error err) const {
  const bool help = Is(err, ErrHelp);
  if (!help) {
    std::fprintf(out_, "%s\n", err.Text().c_str());
  }
  const std::string usage = Usage();
  std::fwrite(usage.data(), 1, usage.size(), out_);
  std::fflush(out_);
  if (onError_ == OnError::Exit) {
    std::exit(help ? 0 : 2);
  }
  return Fail(std::move(err));
}

Result<std::vector<std::string>> OptionSet::Parse(std::span<const std::string> args) {
  for (const Option& o : options_) {
    if (!set(o, o.def)) {
      return fail(Errorf("option -{} has a bad default", o.name));
    }
  }
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // A lone "-" or an empty string counts as an ordinary argument. Since i has not moved yet, it
    // is included in the result.
    if (arg.size() < 2 || arg[0] != '-') {
      break;
    }
    // Stepping past the option here drops "--" from the result and leaves i at a possible separate
    // value.
    ++i;
    std::string_view body = arg.substr(1);
    if (body[0] == '-') {
      body.remove_prefix(1);
      if (body.empty()) {  // "--" ends the options
        break;
      }
    }
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail(Errorf("bad option syntax: {}", arg));
    }
    // Only the first '=' splits, so "-a=b=c" gives the name a and the value "b=c". Without one, eq
    // is npos and substr takes the whole body.
    const auto eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const Option* opt = find(name);
    if (opt == nullptr) {
      // Reached only when find fails, so a registered "h" or "help" option takes precedence.
      if (name == "h" || name == "help") {
        return fail(Error(ErrHelp));
      }
      return fail(Errorf("option provided but not defined: -{}", name));
    }
    std::string_view value;
    if (eq != std::string_view::npos) {
      value = body.substr(eq + 1);
    } else if (opt->kind == Kind::Bool) {
      // A boolean does not take the next argument: "-v false" sets v to true, and "false" then
      // ends the options.
      value = "true";
    } else if (i < args.size()) {
      // Taken as it stands even with a leading dash, so "-n -5" gives -5.
      value = args[i++];
    } else {
      return fail(Errorf("option needs an argument: -{}", name));
    }
    if (auto st = set(*opt, value); !st) {
      return fail(std::move(st.error()));
    }
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

std::string OptionSet::Usage() const {
  std::vector<const Option*> sorted;
  for (const Option& o : options_) {
    sorted.push_back(&o);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const Option* o : sorted) {
    out += fmt::format("  -{}", o->name);
    if (o->kind == Kind::String) {
      out += " string";
    } else if (o->kind == Kind::Int) {
      out += " int";
    }
    out += fmt::format("\n    \t{}", o->help);
    const bool zero = o->def.empty() || o->def == "false" || (o->kind == Kind::Int && o->def == "0");
    if (!zero) {
      out += o->kind == Kind::String ? fmt::format(" (default \"{}\")", o->def)
                                     : fmt::format(" (default {})", o->def);
    }
    out += '\n';
  }
  return out;
}

}  // namespace hushgate::base
