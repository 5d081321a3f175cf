/*
 * Reduces typed text to one bare domain and gives it a verdict, using two site lists and an
 * optional matcher. Parse cuts the text down, Check tests the domain against the critical list,
 * the matcher and the popular list in that order, and Clean puts a whole list of inputs through
 * Check. No state outlives a call, so the methods need no set-up.
 */
#include "userblock/userblock.h"

#include <optional>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace hushgate::userblock {
namespace {

// The first site that blocking `d` would block: the site itself or one below `d`.
std::optional<std::string> wouldBlock(std::string_view d, std::span<const std::string> sites) {
  for (const std::string& s : sites) {
    listbuild::Domain site = listbuild::Normalize(s);
    if (!site.Valid) {
      continue;
    }
    const std::string_view t = site.Text;
    if (t == d || (t.size() > d.size() && t.ends_with(d) && t[t.size() - d.size() - 1] == '.')) {
      return std::move(site.Text);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view Text(Verdict v) {
  switch (v) {
    case Verdict::Invalid:
      return "invalid";
    case Verdict::Critical:
      return "critical";
    case Verdict::Already:
      return "already";
    case Verdict::Popular:
      return "popular";
    case Verdict::Ok:
      return "ok";
    case Verdict::Full:
      return "full";
  }
  return "invalid";
}

std::string ToJSON(const Result& r) {
  nlohmann::ordered_json j;
  j["verdict"] = Text(r.Verdict);
  for (const auto& [key, value] :
       {std::pair{"domain", &r.Domain}, {"entry", &r.Entry}, {"site", &r.Site}}) {
    if (!value->empty()) {
      j[key] = *value;
    }
  }
  return j.dump();
}

listbuild::Domain Parse(std::string_view input) {
  std::string_view s = base::TrimSpace(input);
  if (const auto scheme = s.find("://"); scheme != std::string_view::npos) {
    s.remove_prefix(scheme + 3);
  }
  s = s.substr(0, s.find_first_of("/?#\\"));
  if (const auto at = s.rfind('@'); at != std::string_view::npos) {
    s.remove_prefix(at + 1);
  }
  if (const auto colon = s.rfind(':'); colon != std::string_view::npos) {
    s = s.substr(0, colon);
  }
  std::string lower = base::ToLowerASCII(s);
  if (lower.starts_with("www.")) {
    lower.erase(0, 4);
  }
  return listbuild::Normalize(lower);
}

Result Check(std::string_view input, const blocklist::Matcher* matcher,
             std::span<const std::string> critical, std::span<const std::string> popular) {
  listbuild::Domain d = Parse(input);
  if (!d.Valid) {
    return {};
  }
  Result r{.Verdict = Verdict::Ok, .Domain = std::move(d.Text), .Entry = {}, .Site = {}};
  if (auto site = wouldBlock(r.Domain, critical)) {
    r.Verdict = Verdict::Critical;
    r.Site = std::move(*site);
    return r;
  }
  if (matcher != nullptr) {
    if (const blocklist::Verdict v = matcher->Match(r.Domain); v.Blocked()) {
      r.Verdict = Verdict::Already;
      r.Entry = v.Entry();
      return r;
    }
  }
  if (auto site = wouldBlock(r.Domain, popular)) {
    r.Verdict = Verdict::Popular;
    r.Site = std::move(*site);
  }
  return r;
}

std::vector<std::string> Clean(std::span<const std::string> inputs,
                               const blocklist::Matcher* matcher,
                               std::span<const std::string> critical,
                               std::span<const std::string> popular) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const std::string& input : inputs) {
    // The limit counts kept domains, so rejected and repeated inputs use up none of it.
    if (kept.size() >= MaxBlocks) {
      break;
    }
    Result r = Check(input, matcher, critical, popular);
    if (r.Verdict != Verdict::Ok && r.Verdict != Verdict::Popular) {
      continue;
    }
    if (seen.insert(r.Domain).second) {
      kept.push_back(std::move(r.Domain));
    }
  }
  return kept;
}

}  // namespace hushgate::userblock
