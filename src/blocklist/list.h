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
    return sorted_.capacity() * sizeof(std::uint64_t) + index_.capacity() * sizeof(Bucket);
  }

 private:
  struct Bucket {
    std::uint32_t first = 0;   // first place in sorted_ of the bucket's hashes
    std::uint32_t filter = 0;  // bit filterBit(h) set for every hash h of the bucket
  };
  void finish();  // sorts, drops duplicates, builds the index
  void buildIndex();
  std::size_t bucketOf(std::uint64_t hash) const {
    return indexBits_ == 0 ? 0 : static_cast<std::size_t>(hash >> (64 - indexBits_));
  }
  std::uint32_t filterBit(std::uint64_t hash) const {
    return std::uint32_t{1} << ((hash >> (59 - indexBits_)) & 31);
  }

  std::vector<std::uint64_t> sorted_;
  // The hashes' top indexBits_ bits select a bucket: the list's index.
  std::vector<Bucket> index_ = {Bucket{}, Bucket{}};
  int indexBits_ = 0;
  std::unique_ptr<std::unordered_set<std::uint64_t>> extra_;
};

// The list text compiled into the program.
[[nodiscard]] std::string_view Embedded();

// Parse of the embedded list text.
[[nodiscard]] List Default();

}  // namespace hushgate::blocklist
