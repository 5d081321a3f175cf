#include "blocklist/name.h"

#include <cstring>

#include "base/strings.h"

namespace hushgate::blocklist {
namespace {

// Simple lower-case mapping of one code point (identity where none is known).
char32_t lowerRune(char32_t r) {
  auto evenToOdd = [r] { return (r % 2 == 0) ? r + 1 : r; };
  auto oddToEven = [r] { return (r % 2 == 1) ? r + 1 : r; };
  if (r < 0x80) {
    return (r >= 'A' && r <= 'Z') ? r + 0x20 : r;
  }
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7) || (r >= 0x391 && r <= 0x3AB && r != 0x3A2) ||
      (r >= 0x410 && r <= 0x42F) || (r >= 0xFF21 && r <= 0xFF3A)) {
    return r + 0x20;
  }
  if (r == 0x130) {
    return 'i';
  }
  if ((r >= 0x100 && r <= 0x12F) || (r >= 0x132 && r <= 0x137) || (r >= 0x14A && r <= 0x177) ||
      (r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) || (r >= 0x4D0 && r <= 0x52F) ||
      (r >= 0x1E00 && r <= 0x1E95) || (r >= 0x1EA0 && r <= 0x1EFF) || (r >= 0x3D8 && r <= 0x3EF)) {
    return evenToOdd();
  }
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E) || (r >= 0x4C1 && r <= 0x4CE)) {
    return oddToEven();
  }
  switch (r) {
    case 0x178:
      return 0xFF;
    case 0x386:
      return 0x3AC;
    case 0x388:
    case 0x389:
    case 0x38A:
      return r + 0x25;
    case 0x38C:
      return 0x3CC;
    case 0x38E:
    case 0x38F:
      return r + 0x3F;
    case 0x4C0:
      return 0x4CF;
    case 0x1E9E:
      return 0xDF;
    case 0x2126:
      return 0x3C9;
    case 0x212A:
      return 'k';
    case 0x212B:
      return 0xE5;
    default:
      break;
  }
  if (r >= 0x400 && r <= 0x40F) {
    return r + 0x50;
  }
  if (r >= 0x531 && r <= 0x556) {
    return r + 0x30;
  }
  return r;
}

// Decodes one UTF-8 sequence at s[i]; an invalid byte is taken as itself (length 1).
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  len = 1;
  const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    len = 2;
    return (char32_t{c} & 0x1F) << 6 | (b(1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    len = 3;
    return (char32_t{c} & 0x0F) << 12 | (char32_t{b(1)} & 0x3F) << 6 | (b(2) & 0x3F);
  }
  return c;
}

std::size_t encode(char32_t r, char* out) {
  if (r < 0x80) {
    out[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = static_cast<char>(0xC0 | (r >> 6));
    out[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  out[0] = static_cast<char>(0xE0 | (r >> 12));
  out[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (r & 0x3F));
  return 3;
}

bool needsLowering(std::string_view s) {
  for (const char c : s) {
    if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) {
      return true;
    }
  }
  return false;
}

// Lower-cases `in` into `out` (room for in.size() bytes: mapped letters never grow).
std::size_t lowerInto(std::string_view in, char* out) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < in.size();) {
    std::size_t len = 1;
    const char32_t r = decode(in, i, len);
    if (len == 1 && static_cast<unsigned char>(in[i]) >= 0x80) {
      out[n++] = in[i];  // not a sequence we map: keep the byte
    } else {
      const char32_t lower = lowerRune(r);
      n += (lower == r) ? (in.copy(out + n, len, i)) : encode(lower, out + n);
    }
    i += len;
  }
  return n;
}

std::string_view dropDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
  }
  return s;
}

constexpr std::uint64_t keyPrime = 0x9e3779b97f4a7c15ULL;

// The Key of `n` bytes at `p`, reading whole words: the bytes from p[n] to the end of the last
// word must be readable and zero.
std::uint64_t keyPadded(const char* p, std::size_t n) {
  std::uint64_t h = keyPrime ^ n;
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    h = (h ^ w) * keyPrime;
  }
  // Fold the high bits down (multiplication only carries upwards), as in MurmurHash3's finish.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

}  // namespace

std::string_view Normalize(std::string_view name, NameBuffer& buf) {
  name = base::TrimSpace(name);
  if (name.size() > buf.size()) {
    return {};
  }
  if (!needsLowering(name)) {
    return dropDot(name);
  }
  return dropDot(std::string_view(buf.data(), lowerInto(name, buf.data())));
}

std::uint64_t Key(std::string_view name) {
  if (name.size() > MaxName) {
    return 0;  // no suffix walk produces such a name
  }
  std::array<char, MaxName + 8> buf;
  name.copy(buf.data(), name.size());
  std::memset(buf.data() + name.size(), 0, 8);
  return keyPadded(buf.data(), name.size());
}

Suffixes::Suffixes(std::string_view normalized) : name_(normalized) {
  const std::size_t n = name_.size();
  if (n == 0 || n > MaxName) {
    return;
  }
  std::array<char, MaxName + 8> buf;  // the name, then zeros to the end of its last word
  name_.copy(buf.data(), n);
  std::memset(buf.data() + n, 0, 8);
  // A label byte may be "." on the wire, so the text may hold empty labels. A suffix starts
  // only at a label that is not empty: ".example.test" is on no list, and skipping it keeps a
  // walk within MaxName / 2 + 1 suffixes while "a..example.test" still finds example.test.
  starts_[count_++] = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (buf[i] == '.' && buf[i + 1] != '.') {
      starts_[count_++] = static_cast<std::uint8_t>(i + 1);
    }
  }
  // The keys are independent chains, so the processor runs them side by side.
  for (std::size_t k = 0; k < count_; ++k) {
    keys_[k] = keyPadded(buf.data() + starts_[k], n - starts_[k]);
  }
}

std::string Normalize(std::string_view name) {
  name = base::TrimSpace(name);
  std::string out(name.size(), '\0');
  out.resize(lowerInto(name, out.data()));
  return std::string(dropDot(out));
}

}  // namespace hushgate::blocklist
