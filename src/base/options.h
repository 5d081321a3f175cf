// Command-line options in the program's single-dash form: "-name value", "-name=value", a
// boolean "-name" (or "-name=false"), "--name" alike, "--" ends the options, and so does the
// first argument that is not an option. "-h" and "-help" ask for the option list.
//
// Not thread-safe; an OptionSet is used by one command on one thread. Bound variables must
// outlive Parse.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hushgate::base {

// Parse's error when the option list was asked for (it has been printed).
inline constexpr Fixed ErrHelp{"help requested"};

class OptionSet {
 public:
  // How Parse ends on a bad option or a request for help.
  enum class OnError {
    Exit,    // the process ends: status 0 for help, 2 for an error (message and list printed)
    Return,  // Parse prints the same and returns the error (ErrHelp for help)
  };

  OptionSet(std::string name, OnError onError, std::FILE* out = stderr);

  void String(std::string& target, std::string name, std::string def, std::string help);
  void Bool(bool& target, std::string name, bool def, std::string help);
  void Int(std::int64_t& target, std::string name, std::int64_t def, std::string help);

  // Sets every bound variable to its default, then applies `args`. Returns the arguments
  // after the options.
  [[nodiscard]] Result<std::vector<std::string>> Parse(std::span<const std::string> args);

  // "Usage of <name>:" and the option list, one option with its help and default per entry.
  [[nodiscard]] std::string Usage() const;
  const std::string& Name() const { return name_; }

 private:
  enum class Kind { String, Bool, Int };
  struct Option {
    std::string name;
    std::string help;
    Kind kind;
    void* target;
    std::string def;  // default in text form
  };

  const Option* find(std::string_view name) const;
  Status set(const Option& opt, std::string_view value) const;
  Result<std::vector<std::string>> fail(Error err) const;

  std::string name_;
  OnError onError_;
  std::FILE* out_;
  std::vector<Option> options_;
};

}  // namespace hushgate::base
