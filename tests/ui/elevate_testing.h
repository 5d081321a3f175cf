// Reading the window's elevation script back as Windows would run it: the PowerShell
// literals by the simulated Windows' reader, then the argument list joined with blanks (as
// Start-Process does) and split as a Windows program's start-up code splits its command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakewin/ps.h"

namespace hushgate::ui {

// The arguments of a Windows command line (the rules of CommandLineToArgvW for the
// arguments after the program name).
inline std::vector<std::string> SplitCommandLine(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
      ++i;
    }
    if (i >= s.size()) {
      return out;
    }
    std::string arg;
    bool quoted = false;
    while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
      if (s[i] == '\\') {
        std::size_t n = 0;
        while (i < s.size() && s[i] == '\\') {
          ++n;
          ++i;
        }
        if (i < s.size() && s[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
      } else if (s[i] == '"') {
        if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += s[i++];
      }
    }
    out.push_back(std::move(arg));
  }
}

struct ElevatedRun {
  std::string Exe;
  std::vector<std::string> Args;
};

// The program and arguments of an elevation script, or nothing when it is not of that form.
inline std::optional<ElevatedRun> ReadElevationScript(std::string_view script) {
  fakewin::ScriptCursor c(script);
  if (!c.Lit("try { Start-Process -FilePath ")) {
    return std::nullopt;
  }
  auto exe = c.Str();
  if (!exe || !c.Lit(" -ArgumentList ")) {
    return std::nullopt;
  }
  std::string line;
  for (;;) {
    auto item = c.Str();
    if (!item) {
      return std::nullopt;
    }
    line += (line.empty() ? "" : " ") + *item;
    if (!c.Lit(",")) {
      break;
    }
  }
  if (!c.Lit(" -Verb RunAs -WindowStyle Hidden -Wait -ErrorAction Stop } catch { exit 3 }") ||
      !c.AtEnd()) {
    return std::nullopt;
  }
  return ElevatedRun{*exe, SplitCommandLine(line)};
}

}  // namespace hushgate::ui
