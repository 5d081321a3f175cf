#include "listbuild/merge.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "userblock/listbuild.h"

namespace hushgate::listbuild {
namespace {

constexpr std::string_view mitTerms =
    "Permission is hereby granted, free of charge, to any person obtaining a copy of this\n"
    "software and associated documentation files (the \"Software\"), to deal in the Software\n"
    "without restriction, including without limitation the rights to use, copy, modify, merge,\n"
    "publish, distribute, sublicense, and/or sell copies of the Software, and to permit persons\n"
    "to whom the Software is furnished to do so, subject to the following conditions:\n"
    "\n"
    "The above copyright notice and this permission notice shall be included in all copies or\n"
    "substantial portions of the Software.\n"
    "\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED,\n"
    "INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR\n"
    "PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE\n"
    "FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR\n"
    "OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER\n"
    "DEALINGS IN THE SOFTWARE.\n";

std::string_view parentOf(std::string_view name) {
  const std::size_t dot = name.find('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// The items joined with "; ", split into two lines as "a; b;" and "c; d" (the first holding
// the larger half).
std::pair<std::string, std::string> twoLines(const std::vector<std::string>& items) {
  const std::size_t first = (items.size() + 1) / 2;
  std::string a, b;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string& out = i < first ? a : b;
    if (!out.empty()) {
      out += "; ";
    }
    out += items[i];
  }
  if (!b.empty()) {
    a += ";";
  }
  return {a, b};
}

// The words of `text` in lines of at most `width` characters, each ending in a line feed.
std::string wrap(std::string_view text, std::size_t width) {
  std::string out, line;
  for (const std::string& word : base::Split(text, ' ')) {
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return line.empty() ? out : out + line + "\n";
}

}  // namespace

bool SingleFamilyRule::HasAdultWord(std::string_view name) const {
  const std::size_t last = name.rfind('.');
  const std::string_view head = last == std::string_view::npos ? std::string_view() : name.substr(0, last);
  std::string kept;
  kept.reserve(head.size());
  for (std::size_t i = 0; i < head.size();) {
    const auto cut = std::ranges::find_if(AdultWordExceptions, [&](const std::string& w) {
      return head.substr(i).starts_with(w);
    });
    if (cut != AdultWordExceptions.end()) {
      i += cut->size();
    } else {
      kept += head[i++];
    }
  }
  return std::ranges::any_of(
      AdultWords, [&](const std::string& w) { return kept.find(w) != std::string::npos; });
}

bool SingleFamilyRule::HasHelpWord(std::string_view name) const {
  if (std::ranges::any_of(HelpWords, [&](const std::string& w) {
        return name.find(w) != std::string_view::npos;
      })) {
    return true;
  }
  for (const HelpUnless& h : HelpWordsUnlessFollowedBy) {
    for (std::size_t at = name.find(h.Word); at != std::string_view::npos;
         at = name.find(h.Word, at + 1)) {
      if (!name.substr(at + h.Word.size()).starts_with(h.Unless)) {
        return true;
      }
    }
  }
  return false;
}

bool SingleFamilyRule::Admits(std::string_view family, std::string_view name) const {
  return std::ranges::find(Families, family) != Families.end() && HasAdultWord(name) &&
         !HasHelpWord(name);
}

base::Result<Manifest> ReadManifest(std::string_view json) {
  const auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("sources") || !j["sources"].is_array()) {
    return base::Fail(ErrBadManifest);
  }
  const auto bad = [](std::string_view what) {
    return base::Fail(base::WrapAs(base::Error(ErrBadManifest),
                                   fmt::format("{}: {}", ErrBadManifest.Text(), what)));
  };
  std::vector<Source> out;
  for (const auto& s : j["sources"]) {
    const auto text = [&s](const char* key) {
      const auto it = s.find(key);
      return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    Source src{.File = text("file"),
               .Family = text("family"),
               .Repository = text("repository"),
               .Licence = text("licence"),
               .Copyright = text("copyright"),
               .Permissive = s.value("permissive", false),
               .Covers = Covers::Exact,
               .OnlyWhereUnlisted = {}};
    const std::string covers = text("covers");
    if (covers == "wildcard") {
      src.Covers = Covers::Wildcard;
    } else if (covers == "www-m-mobile") {
      src.Covers = Covers::WwwMMobile;
    } else if (covers != "exact") {
      return bad(fmt::format("covers \"{}\"", covers));
    }
    if (const auto it = s.find("onlyWhereUnlisted"); it != s.end() && it->is_array()) {
      for (const auto& f : *it) {
        if (f.is_string()) {
          src.OnlyWhereUnlisted.push_back(f.get<std::string>());
        }
      }
    }
    // A file name is joined to the sources folder, so it must not leave it.
    if (src.File.empty() || src.Family.empty() || src.File.find('/') != std::string::npos ||
        src.File.find('\\') != std::string::npos || src.File.starts_with(".")) {
      return bad(fmt::format("source \"{}\"", src.File));
    }
    out.push_back(std::move(src));
  }

  Manifest m{.Sources = std::move(out), .SingleFamily = {}};
  const auto it = j.find("singleFamilyRule");
  if (it == j.end()) {
    return m;
  }
  if (!it->is_object()) {
    return bad("singleFamilyRule");
  }
  const auto words = [&](const char* key, std::vector<std::string>& into) -> bool {
    const auto w = it->find(key);
    if (w == it->end()) {
      return true;
    }
    if (!w->is_array()) {
      return false;
    }
    for (const auto& e : *w) {
      if (!e.is_string() || e.get<std::string>().empty()) {
        return false;
      }
      into.push_back(e.get<std::string>());
    }
    return true;
  };
  SingleFamilyRule& r = m.SingleFamily;
  for (const auto& [key, into] :
       {std::pair{"families", &r.Families}, std::pair{"adultWords", &r.AdultWords},
        std::pair{"adultWordExceptions", &r.AdultWordExceptions},
        std::pair{"helpWords", &r.HelpWords}}) {
    if (!words(key, *into)) {
      return bad(fmt::format("singleFamilyRule.{}", key));
    }
  }
  if (const auto u = it->find("helpWordsUnlessFollowedBy"); u != it->end()) {
    if (!u->is_array()) {
      return bad("singleFamilyRule.helpWordsUnlessFollowedBy");
    }
    for (const auto& e : *u) {
      if (!e.is_object() || !e.contains("word") || !e["word"].is_string() ||
          e["word"].get<std::string>().empty() || !e.contains("unless") ||
          !e["unless"].is_string()) {
        return bad("singleFamilyRule.helpWordsUnlessFollowedBy");
      }
      r.HelpWordsUnlessFollowedBy.push_back(
          {.Word = e["word"].get<std::string>(), .Unless = e["unless"].get<std::string>()});
    }
  }
  // A second-opinion list confirms; it must never admit a name on its own.
  for (const std::string& f : r.Families) {
    if (std::ranges::none_of(m.Sources, [&](const Source& s) {
          return s.Family == f && s.Permissive;
        })) {
      return bad(fmt::format("single-vote family \"{}\" has no permissive source", f));
    }
  }
  if (!r.Families.empty() && r.AdultWords.empty()) {
    return bad("singleFamilyRule.adultWords");
  }
  return m;
}

PublicSuffixes PublicSuffixes::Parse(std::string_view text) {
  PublicSuffixes p;
  for (const std::string& line : base::Split(text, '\n')) {
    std::string_view rule = base::TrimSpace(line);
    if (rule.empty() || rule.starts_with("//")) {
      continue;
    }
    rule = rule.substr(0, rule.find_first_of(" \t"));
    if (rule.starts_with("!")) {
      p.exceptions_.emplace(rule.substr(1));
    } else if (rule.starts_with("*.")) {
      p.wildcards_.emplace(rule.substr(2));
    } else {
      p.rules_.emplace(rule);
    }
  }
  return p;
}

bool PublicSuffixes::IsSuffix(std::string_view name) const {
  const std::string n(name);
  if (exceptions_.contains(n)) {
    return false;
  }
  if (rules_.contains(n) || n.find('.') == std::string::npos) {
    return true;
  }
  return wildcards_.contains(std::string(parentOf(name)));
}

Merger::Merger(std::vector<Loaded> sources, PublicSuffixes suffixes,
               const std::vector<std::string>& popular, SingleFamilyRule single,
               const std::vector<std::string>& excluded)
    : sources_(std::move(sources)), suffixes_(std::move(suffixes)), single_(std::move(single)) {
  for (Loaded& s : sources_) {
    for (const std::string& e : excluded) {
      s.Names.erase(e);
    }
  }
  for (const std::string& p : popular) {
    for (std::string_view n = p; !n.empty(); n = parentOf(n)) {
      guard_.emplace(n);
    }
  }
}

bool Merger::extends(std::string_view entry) const {
  return entry.find('.') != std::string_view::npos && !guard_.contains(entry) &&
         !suffixes_.IsSuffix(entry);
}

bool Merger::covers(const Loaded& s, std::string_view name) const {
  const auto has = [&s](std::string_view n) { return s.Names.contains(std::string(n)); };
  if (has(name)) {
    return true;
  }
  switch (s.Meta.Covers) {
    case Covers::Exact:
      return false;
    case Covers::Wildcard:
      for (std::string_view p = parentOf(name); !p.empty(); p = parentOf(p)) {
        if (has(p) && extends(p)) {
          return true;
        }
      }
      return false;
    case Covers::WwwMMobile:
      for (const std::string_view prefix : {"www.", "m.", "mobile."}) {
        if (name.starts_with(prefix)) {
          const std::string_view rest = name.substr(prefix.size());
          return has(rest) && extends(rest);
        }
      }
      return false;
  }
  return false;
}

bool Merger::familyLists(std::string_view family, std::string_view name) const {
  return std::ranges::any_of(
      sources_, [&](const Loaded& s) { return s.Meta.Family == family && covers(s, name); });
}

std::set<std::string> Merger::Votes(std::string_view name) const {
  std::set<std::string> families;
  for (const Loaded& s : sources_) {
    if (families.contains(s.Meta.Family) || !covers(s, name)) {
      continue;
    }
    const bool copied = std::ranges::any_of(
        s.Meta.OnlyWhereUnlisted, [&](const std::string& f) { return familyLists(f, name); });
    if (!copied) {
      families.insert(s.Meta.Family);
    }
  }
  return families;
}

std::vector<std::string> Merger::PermissiveExact(std::string_view name) const {
  std::vector<std::string> out;
  for (const Loaded& s : sources_) {
    if (s.Meta.Permissive && s.Names.contains(std::string(name))) {
      out.push_back(s.Meta.File);
    }
  }
  return out;
}

Outcome Merger::Build() const {
  std::set<std::string_view> candidates;
  for (const Loaded& s : sources_) {
    if (s.Meta.Permissive) {
      candidates.insert(s.Names.begin(), s.Names.end());
    }
  }
  Outcome out;
  for (const std::string_view name : candidates) {
    const std::set<std::string> votes = Votes(name);
    if (votes.size() < 2 && !(votes.size() == 1 && single_.Admits(*votes.begin(), name))) {
      continue;
    }
    const auto checked = userblock::listbuild::Normalize(name);
    if (!checked.Valid || checked.Text != name) {
      out.RemovedInvalid.emplace_back(name);
    } else if (guard_.contains(name)) {
      out.Popular.emplace_back(name);
    } else if (suffixes_.IsSuffix(name)) {
      out.RemovedSuffix.emplace_back(name);
    } else {
      out.Domains.emplace_back(name);
    }
  }
  return out;
}

std::string Header(const std::vector<Source>& sources, const HeaderFacts& facts) {
  std::vector<std::string> permissive, second;
  std::set<std::string> seen;
  for (const Source& s : sources) {
    if (seen.insert(s.Repository).second) {
      (s.Permissive ? permissive : second)
          .push_back(fmt::format("{} ({})", s.Repository, s.Licence));
    }
  }
  const auto [p1, p2] = twoLines(permissive);
  const auto [s1, s2] = twoLines(second);
  std::string h;
  h += fmt::format("# Adult-site DNS block list. Build date: {}\n", facts.BuildDate);
  h += fmt::format("# built by {}\n", facts.Tool);
  h += fmt::format("# Domains: {}\n", facts.Domains);
  h += "# Rule: a domain is admitted only if at least one source list with a permissive licence "
       "has it and at least two independent list families have it";
  if (!facts.SingleFamilies.empty()) {
    std::vector<std::string> families = facts.SingleFamilies;
    std::ranges::sort(families);
    h += fmt::format(
        ", or one family alone has it, that family is {} and the name has an adult word and no "
        "help word (SOURCES.md, rule C)",
        fmt::join(families, " or "));
  }
  h += ".\n";
  h += fmt::format("# Permissive sources: {}\n", p1);
  h += fmt::format("# ... {}\n", p2);
  h += fmt::format("# Second-opinion sources (used only to confirm, nothing copied): {}\n", s1);
  h += fmt::format("# ... {}\n", s2);
  h += "# Removed: invalid DNS names, bare public suffixes, popular sites and their parent "
       "domains.\n";
  h += "# Format: one lower-case domain per line, no trailing dot, sorted by byte order.\n";
  h += "# Sources, families, licences and snapshot dates: see SOURCES.md beside this file.\n";
  return h;
}

std::string Notice(const Manifest& manifest) {
  const std::vector<Source>& sources = manifest.Sources;
  std::string intro =
      "The built-in list of adult domains contains names taken from the lists below. Each name "
      "was admitted only when at least two independent lists block it";
  std::vector<std::string> alone;
  for (const std::string& f : manifest.SingleFamily.Families) {
    const auto src = std::ranges::find_if(
        sources, [&](const Source& s) { return s.Family == f && s.Permissive; });
    if (src != sources.end()) {
      alone.push_back(src->Repository);
    }
  }
  if (!alone.empty()) {
    intro += fmt::format(
        ", or when the list of {} alone blocks it and its name holds an adult word and no help "
        "word",
        fmt::join(alone, " or "));
  }
  intro += "; the lists were merged, normalised (lower case, no hosts addresses or comments), "
           "filtered and sorted, so the material was changed.";
  std::string n =
      "Third-party notices for the built-in block list\n"
      "===============================================\n"
      "\n" +
      wrap(intro, 90);
  std::set<std::string> seen;
  for (const Source& s : sources) {
    if (!s.Permissive || !seen.insert(s.Repository).second) {
      continue;
    }
    n += fmt::format("\n----------------------------------------------------------------\n{}\n",
                     s.Repository);
    n += fmt::format("https://github.com/{}\nLicence: {}\n\n", s.Repository, s.Licence);
    if (!s.Copyright.empty()) {
      n += s.Copyright + "\n\n";
    }
    if (s.Licence == "MIT") {
      n += mitTerms;
    } else if (s.Licence.starts_with("CC BY")) {
      n += fmt::format(
          "Licensed under the Creative Commons Attribution {0} International licence\n"
          "(https://creativecommons.org/licenses/by/{0}/). Changes were made: the names were\n"
          "merged with other lists, filtered and reformatted.\n",
          s.Licence.substr(6));
    } else if (s.Licence == "Unlicense") {
      n += "Released into the public domain under The Unlicense (https://unlicense.org/).\n";
    }
  }
  std::vector<std::string> second;
  for (const Source& s : sources) {
    if (!s.Permissive && seen.insert(s.Repository).second) {
      second.push_back(fmt::format("{} ({})", s.Repository, s.Licence));
    }
  }
  if (!second.empty()) {
    n += "\n----------------------------------------------------------------\n"
         "Consulted only as a second opinion; nothing was copied from them:\n";
    for (const std::string& s : second) {
      n += "  " + s + "\n";
    }
  }
  return n;
}

}  // namespace hushgate::listbuild
