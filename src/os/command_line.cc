#include "os/command_line.h"

namespace hushgate::os {

std::string QuoteArg(std::string_view arg, QuoteOptions opts) {
  if (!opts.Always && !arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t slashes = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++slashes;
      ++i;
    }
    if (i == arg.size()) {
      out.append(slashes * 2, '\\');  // before the closing quote
      break;
    }
    if (arg[i] == '"') {
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back('"');
  return out;
}

}  // namespace hushgate::os
