// Minimal DNS message reading and writing: the 12-byte header, the first question, and A and
// AAAA answer records. Enough for a filter that decides on the first question and either
// answers itself or relays the upstream's bytes unchanged, and for small clients and test peers.
//
// Parsing never trusts the input: every length is checked against the message, compression
// pointers must point strictly backwards (so they cannot loop), and names longer than 255
// bytes in wire form are refused. All functions are pure and safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hushgate::dnswire {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

inline constexpr std::size_t HeaderLen = 12;
// Longest name in wire form (length bytes and the final zero included).
inline constexpr std::size_t MaxNameLen = 255;
inline constexpr std::size_t MaxLabelLen = 63;

inline constexpr std::uint16_t TypeA = 1;
inline constexpr std::uint16_t TypeMX = 15;
inline constexpr std::uint16_t TypeTXT = 16;
inline constexpr std::uint16_t TypeAAAA = 28;
inline constexpr std::uint16_t TypeHTTPS = 65;
inline constexpr std::uint16_t ClassIN = 1;

inline constexpr std::uint8_t RCodeNoError = 0;
inline constexpr std::uint8_t RCodeServFail = 2;
inline constexpr std::uint8_t RCodeNXDomain = 3;

inline constexpr base::Fixed ErrShortHeader{"dnswire: message shorter than a header"};
inline constexpr base::Fixed ErrNoQuestion{"dnswire: no question"};
inline constexpr base::Fixed ErrBadName{"dnswire: malformed name"};
inline constexpr base::Fixed ErrLongName{"dnswire: name longer than 255 bytes"};
inline constexpr base::Fixed ErrTruncated{"dnswire: message cut short"};

struct Header {
  static constexpr std::uint16_t FlagResponse = 0x8000;
  static constexpr std::uint16_t FlagAuthoritative = 0x0400;
  static constexpr std::uint16_t FlagTruncated = 0x0200;
  static constexpr std::uint16_t FlagRecursionDesired = 0x0100;
  static constexpr std::uint16_t FlagRecursionAvailable = 0x0080;

  std::uint16_t ID = 0;
  std::uint16_t Flags = 0;
  std::uint16_t QDCount = 0;
  std::uint16_t ANCount = 0;
  std::uint16_t NSCount = 0;
  std::uint16_t ARCount = 0;

  bool Response() const { return (Flags & FlagResponse) != 0; }
  bool RecursionDesired() const { return (Flags & FlagRecursionDesired) != 0; }
  bool RecursionAvailable() const { return (Flags & FlagRecursionAvailable) != 0; }
  std::uint8_t Opcode() const { return static_cast<std::uint8_t>((Flags >> 11) & 0xF); }
  std::uint8_t RCode() const { return static_cast<std::uint8_t>(Flags & 0xF); }
};

struct Question {
  // Labels joined by dots, with the final dot ("Example.com."), letter case as asked; "." for
  // the root. Label bytes are taken as they are (no escaping).
  std::string Name;
  std::uint16_t Type = 0;
  std::uint16_t Class = 0;
  // The question in wire form as received: the name's labels, type and class. A name that was
  // received with compression pointers is stored expanded, so the bytes stand on their own.
  Bytes Wire;

  // The name part of Wire (without type and class).
  View NameWire() const { return View(Wire).first(Wire.size() - 4); }
};

// An A or AAAA answer record.
struct Record {
  std::string Name;  // text form as in Question (filled by ParseAnswers; ignored by Reply)
  std::uint16_t Type = TypeA;
  std::uint32_t TTL = 0;
  std::array<std::uint8_t, 16> Addr{};  // the first 4 bytes for A

  static Record A(std::array<std::uint8_t, 4> addr, std::uint32_t ttl);
  static Record AAAA(std::array<std::uint8_t, 16> addr, std::uint32_t ttl);
  std::size_t AddrLen() const { return Type == TypeA ? 4 : 16; }
};

// The header. Fails with ErrShortHeader when the message has fewer than 12 bytes.
[[nodiscard]] base::Result<Header> ParseHeader(View msg);

// The first question. Fails with ErrShortHeader, ErrNoQuestion (question count 0),
// ErrBadName (label past the end, bad pointer, reserved label type), ErrLongName, or
// ErrTruncated (type or class missing).
[[nodiscard]] base::Result<Question> ParseQuestion(View msg);

// An answer to `query` whose first question is `question`: the query's ID and opcode, response
// flag, recursion desired copied, recursion available set, `rcode`; the question echoed as
// received; `answers` under the question's name (class IN), written as a compression pointer to
// it; no authority or additional records. With at most one answer the reply fits 512 bytes.
[[nodiscard]] Bytes Reply(std::uint8_t rcode, std::span<const Record> answers, const Header& query,
                          const Question& question);

// A bare SERVFAIL: only the query's ID, the response flag and response code 2; no question.
[[nodiscard]] Bytes ServFail(const Header& query);

// A query for `name` (text form, final dot optional) with recursion desired. Fails with
// ErrBadName (empty label, label over 63 bytes) or ErrLongName.
[[nodiscard]] base::Result<Bytes> Query(std::uint16_t id, std::string_view name,
                                        std::uint16_t type);

// The A and AAAA records of the answer section (records of other types are skipped). Fails on
// any malformed part of the question or answer sections.
[[nodiscard]] base::Result<std::vector<Record>> ParseAnswers(View msg);

}  // namespace hushgate::dnswire
