#include "blocklist/list.h"

#include <algorithm>
#include <cstring>

#include "blocklist/name.h"

namespace hushgate::blocklist {
namespace {

constexpr bool isFieldSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// Skips leading blanks, tabs and carriage returns, then splits at the next one.
std::pair<std::string_view, std::string_view> field(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isFieldSpace(s[i])) {
    ++i;
  }
  std::size_t j = i;
  while (j < s.size() && !isFieldSpace(s[j])) {
    ++j;
  }
  return {s.substr(i, j - i), s.substr(j)};
}

}  // namespace

List List::Parse(std::string_view text) {
  List list;
  list.sorted_.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  NameBuffer buf;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

    line = line.substr(0, line.find('#'));
    const auto [first, rest] = field(line);
    const auto [second, rest2] = field(rest);
    const auto [third, rest3] = field(rest2);
    if (first.empty() || !third.empty()) {
      continue;
    }
    const std::string_view name = Normalize(second.empty() ? first : second, buf);
    if (name.empty() || name == "localhost" || name.find('/') != std::string_view::npos) {
      continue;
    }
    list.sorted_.push_back(Hash(name));
  }
  list.finish();
  return list;
}

List List::FromNames(std::span<const std::string> names) {
  List list;
  list.sorted_.reserve(names.size());
  for (const std::string& n : names) {
    const std::string name = Normalize(n);
    if (!name.empty()) {
      list.sorted_.push_back(Hash(name));
    }
  }
  list.finish();
  return list;
}

void List::finish() {
  std::sort(sorted_.begin(), sorted_.end());
  sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
  buildIndex();
}

bool List::Has(std::uint64_t hash) const {
  const std::size_t b = bucketOf(hash);
  if ((index_[b].filter & filterBit(hash)) != 0 &&
      std::binary_search(sorted_.begin() + index_[b].first, sorted_.begin() + index_[b + 1].first,
                         hash)) {
    return true;
  }
  return extra_ && extra_->contains(hash);
}

void List::buildIndex() {
  // Hashes are spread evenly, so their top bits cut the array into buckets of 8 to 16 on
  // average. Each bucket also has a 32-bit filter over the next five hash bits, which turns
  // away about two thirds of the names that are not listed without touching the array: most
  // lookups of a parent-domain walk are such misses.
  indexBits_ = 0;
  while ((std::size_t{16} << indexBits_) <= sorted_.size() && indexBits_ < 30) {
    ++indexBits_;
  }
  const std::size_t buckets = std::size_t{1} << indexBits_;
  index_.assign(buckets + 1, Bucket{});
  std::size_t pos = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    index_[b].first = static_cast<std::uint32_t>(pos);
    for (; pos < sorted_.size() && bucketOf(sorted_[pos]) == b; ++pos) {
      index_[b].filter |= filterBit(sorted_[pos]);
    }
  }
  index_[buckets].first = static_cast<std::uint32_t>(pos);
}

Verdict List::Match(std::string_view name) const {
  NameBuffer buf;
  return MatchSuffixes(Suffixes(Normalize(name, buf)));
}

Verdict List::MatchSuffixes(const Suffixes& name) const {
  for (std::size_t i = 0; i < name.Count(); ++i) {
    if (Has(name.HashAt(i))) {
      return Verdict::Hit(name.At(i));
    }
  }
  return {};
}

std::size_t List::Len() const {
  return sorted_.size() + (extra_ ? extra_->size() : 0);
}

void List::Add(std::span<const std::string> names) {
  for (const std::string& n : names) {
    const std::string name = Normalize(n);
    if (name.empty()) {
      continue;
    }
    const std::uint64_t h = Hash(name);
    if (Has(h)) {
      continue;
    }
    if (!extra_) {
      extra_ = std::make_unique<std::unordered_set<std::uint64_t>>();
    }
    extra_->insert(h);
  }
}

}  // namespace hushgate::blocklist
