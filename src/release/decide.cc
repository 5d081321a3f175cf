// Whether a release is for this PC: version order, replay protection, skipped versions and
// the staged rollout.
#include <algorithm>
#include <cstdint>

#include "release/internal/version.h"
#include "release/release.h"

namespace hushgate::release {

std::optional<std::vector<int>> versionParts(std::string_view v) {
  std::vector<int> parts;
  std::size_t i = 0;
  while (true) {
    int n = 0;
    std::size_t digits = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      n = n * 10 + (v[i] - '0');
      ++i;
      if (++digits > 4) {
        return std::nullopt;
      }
    }
    if (digits == 0) {
      return std::nullopt;
    }
    parts.push_back(n);
    if (parts.size() > 4) {
      return std::nullopt;
    }
    if (i == v.size()) {
      break;
    }
    if (v[i] != '.') {
      return std::nullopt;
    }
    ++i;
  }
  if (parts.size() < 2) {
    return std::nullopt;
  }
  return parts;
}

bool IsVersion(std::string_view v) {
  return versionParts(v).has_value();
}

bool NewerVersion(std::string_view a, std::string_view b) {
  const auto pa = versionParts(a);
  if (!pa) {
    return false;
  }
  const auto pb = versionParts(b);
  if (!pb) {
    return true;
  }
  const std::size_t n = std::max(pa->size(), pb->size());
  for (std::size_t i = 0; i < n; ++i) {
    const int x = i < pa->size() ? (*pa)[i] : 0;
    const int y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) {
      return x > y;
    }
  }
  return false;
}

bool InRollout(std::string_view installID, std::string_view version, std::int64_t percent) {
  if (percent >= 100) {
    return true;
  }
  std::uint32_t h = 2166136261U;
  const auto mix = [&h](std::string_view s) {
    for (const char c : s) {
      h ^= static_cast<unsigned char>(c);
      h *= 16777619U;
    }
  };
  mix(installID);
  mix("|");
  mix(version);
  return static_cast<std::int64_t>(h % 100) < percent;
}

Decision Eligible(const Manifest& m, const Installed& in) {
  if (!NewerVersion(m.Version, in.Version)) {
    return {false, "not newer"};
  }
  if (in.ReleaseSeq >= m.Seq) {
    return {false, "older or repeated sequence number"};
  }
  if (std::find(in.Skipped.begin(), in.Skipped.end(), m.Version) != in.Skipped.end()) {
    return {false, "this version failed on this PC before"};
  }
  if (!InRollout(in.InstallID, m.Version, m.Rollout)) {
    return {false, "not in the rollout yet"};
  }
  return {true, ""};
}

}  // namespace hushgate::release
