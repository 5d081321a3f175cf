// Windows command lines as text: one program gets its arguments as one line, which its C
// runtime (CommandLineToArgvW) splits again. UTF-8 in and out; the Win32 side widens the whole
// line. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace hushgate::os {

struct QuoteOptions {
  // In double quotes even when the argument would stand as it is.
  bool Always = false;
};

// `arg` as one argument of a command line that Windows' parser reads back as it was. It stands
// as it is unless it is empty or holds a blank, tab, line feed, vertical tab or quotation mark;
// then it goes in double quotes, each quotation mark escaped with a backslash, and the
// backslashes before a quotation mark or the closing quote doubled.
[[nodiscard]] std::string QuoteArg(std::string_view arg, QuoteOptions opts = {});

}  // namespace hushgate::os
