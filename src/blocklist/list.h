// The built-in block list: a sorted array of the 64-bit hashes of the listed domains, built
// once from the list text and then only read. No domain text is kept.
//
// Thread safety: Match, Blocked, Len and Has may run on any number of threads at once. Add
// must not run while others read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "blocklist/matcher.h"

namespace hushgate::blocklist {

class List final : public Matcher {
 public:
  List() = default;
  List(List&&) = default;
  List& operator=(List&&) = default;
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  // Builds the list from a list text: one domain per line, or the hosts-file form (an
  // address, then the name); "#" starts a comment anywhere; CR LF line ends are accepted.
  // Lines that cannot be used are skipped.
  [[nodiscard]] static List Parse(std::string_view text);
  // Builds the list from names (normalized; empty ones skipped).
  [[nodiscard]] static List FromNames(std::span<const std::string> names);

  // The most specific suffix of `name` (cut at dots) that is on the list.
  [[nodiscard]] Verdict Match(std::string_view name) const override;
  [[nodiscard]] Verdict MatchSuffixes(const Suffixes& name) const override;
  [[nodiscard]] bool Blocked(std::string_view name) const { return Match(name).Blocked(); }
  [[nodiscard]] bool Has(std::uint64_t hash) const;
  [[nodiscard]] std::size_t Len() const;
  // Adds names after the build (normalized; empty and already listed ones are skipped).
  void Add(std::span<const std::string> names);

  // The memory the list holds, for the bytes-per-domain figure.
  [[nodiscard]] std::size_t MemoryBytes() const {
    return (sorted_.capacity() + filter_.capacity()) * sizeof(std::uint64_t) +
           index_.capacity() * sizeof(std::uint32_t);
  }

 private:
  // Sizes the filter for about `names` names; call before the first mark.
  void sizeFilter(std::size_t names);
  void mark(std::uint64_t key);
  [[nodiscard]] bool mayHave(std::uint64_t key) const {
    const std::uint64_t word = filter_[((key >> 32) * filter_.size()) >> 32];
    const std::uint64_t bits = bitsOf(key);
    return (word & bits) == bits;
  }
  [[nodiscard]] static std::uint64_t bitsOf(std::uint64_t key) {
    return std::uint64_t{1} << (key & 63) | std::uint64_t{1} << ((key >> 6) & 63) |
           std::uint64_t{1} << ((key >> 12) & 63);
  }
  void finish();  // sorts, drops duplicates, builds the index
  std::size_t bucketOf(std::uint64_t hash) const {
    return indexBits_ == 0 ? 0 : static_cast<std::size_t>(hash >> (64 - indexBits_));
  }

  std::vector<std::uint64_t> sorted_;
  // The hashes' top indexBits_ bits select a bucket; index_[b] is its first place in sorted_.
  std::vector<std::uint32_t> index_ = {0, 0};
  int indexBits_ = 0;
  // A filter over the Keys of the listed names (three bits in one word per name), so that a
  // name on no list costs neither its FNV-1a hashes nor a search.
  std::vector<std::uint64_t> filter_ = {0};
  std::unique_ptr<std::unordered_set<std::uint64_t>> extra_;
};

// The list text compiled into the program.
[[nodiscard]] std::string_view Embedded();

// Parse of the embedded list text.
[[nodiscard]] List Default();

}  // namespace hushgate::blocklist
