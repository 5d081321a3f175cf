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
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  list.sorted_.reserve(lines);
  list.sizeFilter(lines);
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
    list.mark(Key(name));
  }
  list.finish();
  return list;
}

List List::FromNames(std::span<const std::string> names) {
  List list;
  list.sorted_.reserve(names.size());
  list.sizeFilter(names.size());
  for (const std::string& n : names) {
    const std::string name = Normalize(n);
    if (!name.empty()) {
      list.sorted_.push_back(Hash(name));
      list.mark(Key(name));
    }
  }
  list.finish();
  return list;
}

void List::sizeFilter(std::size_t names) {
  // Six bits per name: about one unlisted suffix in fifteen gets past the filter.
  filter_.assign(names * 6 / 64 + 1, 0);
}

void List::mark(std::uint64_t key) {
  filter_[((key >> 32) * filter_.size()) >> 32] |= bitsOf(key);
}

void List::finish() {
  std::sort(sorted_.begin(), sorted_.end());
  sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
  // Hashes are spread evenly, so their top bits cut the array into buckets of 16 to 32 on
  // average; a search is then a short binary search in one or two cache lines.
  indexBits_ = 0;
  while ((std::size_t{32} << indexBits_) <= sorted_.size() && indexBits_ < 30) {
    ++indexBits_;
  }
  const std::size_t buckets = std::size_t{1} << indexBits_;
  index_.assign(buckets + 1, 0);
  std::size_t pos = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    index_[b] = static_cast<std::uint32_t>(pos);
    while (pos < sorted_.size() && bucketOf(sorted_[pos]) == b) {
      ++pos;
    }
  }
  index_[buckets] = static_cast<std::uint32_t>(pos);
}

bool List::Has(std::uint64_t hash) const {
  // A binary search without branches on the data: it ends on the last hash of the bucket that
  // is not above `hash`.
  const std::size_t b = bucketOf(hash);
  const std::uint64_t* base = sorted_.data() + index_[b];
  std::size_t n = index_[b + 1] - index_[b];
  if (n > 0) {
    while (n > 1) {
      const std::size_t half = n / 2;
      base = (base[half] <= hash) ? base + half : base;
      n -= half;
    }
    if (*base == hash) {
      return true;
    }
  }
  return extra_ && extra_->contains(hash);
}

Verdict List::Match(std::string_view name) const {
  NameBuffer buf;
  return MatchSuffixes(Suffixes(Normalize(name, buf)));
}

Verdict List::MatchSuffixes(const Suffixes& name) const {
  for (std::size_t i = 0; i < name.Count(); ++i) {
    if (mayHave(name.KeyAt(i)) && Has(name.HashAt(i))) {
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
    mark(Key(name));
  }
}

}  // namespace hushgate::blocklist
