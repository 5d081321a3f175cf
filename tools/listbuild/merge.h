// The list builder's merge: which domains of the source lists go into the built-in block list,
// and the texts written beside it (the list header and the third-party notice).
//
// A domain is admitted when a source with a permissive licence lists that exact name and at
// least two independent list families list it, each by its own format (exact names, names that
// cover their sub-domains, or names whose www./m./mobile. forms are implied), or when exactly one
// family lists it, that family may vote alone (the manifest's single-family rule) and the name
// holds an adult word and no help word. A family that is known to copy others votes only for
// names those others do not list. Excluded names never count for any source. Invalid names and
// bare public suffixes are removed; a popular site or a parent of one fails the build.
//
// Not thread-safe; used by one command.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace hushgate::listbuild {

inline constexpr base::Fixed ErrBadManifest{"listbuild: unreadable manifest"};

enum class Covers {
  Exact,       // the name itself
  Wildcard,    // the name or one of its parent domains
  WwwMMobile,  // the name, or the name without a leading "www.", "m." or "mobile."
};

struct Source {
  std::string File;
  std::string Family;
  std::string Repository;
  std::string Licence;
  std::string Copyright;
  bool Permissive = false;
  listbuild::Covers Covers = Covers::Exact;
  // Families whose names this source copied: it votes only where none of them lists a name.
  std::vector<std::string> OnlyWhereUnlisted;
};

// Names that only one family votes for: admitted when that family is in Families and the name
// has an adult word and no help word. Each test reads the name as stored, one string, no case
// folding, every word a plain substring.
struct SingleFamilyRule {
  struct HelpUnless {
    std::string Word;    // a help word...
    std::string Unless;  // ...except where this follows it immediately
  };
  std::vector<std::string> Families;
  std::vector<std::string> AdultWords;
  std::vector<std::string> AdultWordExceptions;  // order matters: the first match at a position wins
  std::vector<std::string> HelpWords;
  std::vector<HelpUnless> HelpWordsUnlessFollowedBy;

  // An adult word in the name without its last label, once the exception words are cut out in
  // one left-to-right scan (the text on both sides of a cut joins up).
  [[nodiscard]] bool HasAdultWord(std::string_view name) const;
  // A help word anywhere in the whole name.
  [[nodiscard]] bool HasHelpWord(std::string_view name) const;
  [[nodiscard]] bool Admits(std::string_view family, std::string_view name) const;
};

struct Manifest {
  std::vector<Source> Sources;
  SingleFamilyRule SingleFamily;  // empty Families: only names of two families are admitted
};

// The manifest: {"sources": [{"file", "family", "repository", "licence", "copyright",
// "permissive", "covers", "onlyWhereUnlisted"}...], "singleFamilyRule": {"families",
// "adultWords", "adultWordExceptions", "helpWords", "helpWordsUnlessFollowedBy": [{"word",
// "unless"}]}}. A single-vote family without a permissive source, or an empty word, is refused:
// a second-opinion list never admits a name alone. Fails with ErrBadManifest.
[[nodiscard]] base::Result<Manifest> ReadManifest(std::string_view json);

// Public Suffix List rules (both sections), as in the list's own format.
class PublicSuffixes {
 public:
  [[nodiscard]] static PublicSuffixes Parse(std::string_view text);
  // Whether `name` is itself a public suffix (any single label is one).
  [[nodiscard]] bool IsSuffix(std::string_view name) const;

 private:
  std::unordered_set<std::string> rules_, wildcards_, exceptions_;
};

// One source with its names (one per line, "#" comments and blank lines skipped).
struct Loaded {
  Source Meta;
  std::unordered_set<std::string> Names;
};

struct Outcome {
  std::vector<std::string> Domains;  // sorted by bytes
  std::vector<std::string> RemovedInvalid, RemovedSuffix;
  // Admitted names that are popular sites or parents of one: the build must fail on them.
  std::vector<std::string> Popular;
};

class Merger {
 public:
  // `popular`: the safety list; neither these sites nor their parent domains are shipped or
  // extend a family's vote to other names. `excluded`: names taken out of every source before
  // anything is counted, so that no source copy can bring one back.
  Merger(std::vector<Loaded> sources, PublicSuffixes suffixes,
         const std::vector<std::string>& popular, SingleFamilyRule single = {},
         const std::vector<std::string>& excluded = {});

  [[nodiscard]] Outcome Build() const;
  // The families whose vote counts for `name`, sorted.
  [[nodiscard]] std::set<std::string> Votes(std::string_view name) const;
  // The permissive sources that list `name` exactly.
  [[nodiscard]] std::vector<std::string> PermissiveExact(std::string_view name) const;
  // Whether `name` is a popular site or a parent domain of one.
  [[nodiscard]] bool Guarded(std::string_view name) const { return guard_.contains(name); }
  [[nodiscard]] bool IsSuffix(std::string_view name) const { return suffixes_.IsSuffix(name); }

 private:
  bool covers(const Loaded& s, std::string_view name) const;
  bool familyLists(std::string_view family, std::string_view name) const;
  bool extends(std::string_view entry) const;

  std::vector<Loaded> sources_;
  PublicSuffixes suffixes_;
  SingleFamilyRule single_;
  std::set<std::string, std::less<>> guard_;
};

struct HeaderFacts {
  std::string BuildDate;  // "2026-12-15 07:10:45 UTC"
  std::string Tool;       // the tool that built the list
  std::size_t Domains = 0;
  std::vector<std::string> SingleFamilies;  // the families that may vote alone
};

// The 11 "#" lines that open the list text, each ending in a line feed.
[[nodiscard]] std::string Header(const std::vector<Source>& sources, const HeaderFacts& facts);

// The third-party notice for the shipped list: each permissive source with its copyright line
// and licence terms, and the second-opinion lists from which nothing was copied.
[[nodiscard]] std::string Notice(const Manifest& manifest);

}  // namespace hushgate::listbuild
