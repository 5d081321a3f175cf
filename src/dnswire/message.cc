/*
 * Reads and writes DNS messages as flat byte vectors, with numbers in big-endian order. Both
 * parsers that go past the header rely on one name reader, which follows compression pointers,
 * builds the name as text and as expanded wire bytes, and tells where reading goes on. The
 * question bytes kept by ParseQuestion are what Reply copies right behind a fresh header, so each
 * answer there can name itself by a fixed offset. Failures come back as results and end the parse
 * at once.
 */
#include "dnswire/message.h"

#include <algorithm>

namespace hushgate::dnswire {
namespace {

// Does no bounds check: callers first make sure that off + 1 lies inside the message.
std::uint16_t get16(View msg, std::size_t off) {
  return static_cast<std::uint16_t>((msg[off] << 8) | msg[off + 1]);
}

std::uint32_t get32(View msg, std::size_t off) {
  return (std::uint32_t{get16(msg, off)} << 16) | get16(msg, off + 2);
}

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

void putHeader(Bytes& out, const Header& h) {
  put16(out, h.ID);
  put16(out, h.Flags);
  put16(out, h.QDCount);
  put16(out, h.ANCount);
  put16(out, h.NSCount);
  put16(out, h.ARCount);
}

struct Name {
  std::string text;
  Bytes wire;        // expanded, final zero included
  std::size_t next;  // offset just after the name where it was read
};

// Reads the name at `off`. A compression pointer must point before the start of the run of
// labels that contains it; the runs' starts thus strictly decrease and no pointer can loop.
base::Result<Name> readName(View msg, std::size_t off) {
  Name name{{}, {}, 0};
  bool jumped = false;
  std::size_t pos = off;
  std::size_t runStart = off;
  for (;;) {
    // Also catches a start offset at or past the end, so callers may pass a position they have not
    // checked.
    if (pos >= msg.size()) {
      return base::Fail(ErrBadName);
    }
    const std::uint8_t len = msg[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= msg.size()) {
        return base::Fail(ErrBadName);
      }
      // The low 14 bits are an offset from the start of the message: bytes C0 0C give 12, the
      // first byte after the header.
      const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | msg[pos + 1];
      // Compared with the start of the run, not with the pointer's own place: a run at 12 made of
      // one label and a pointer back to 12 would otherwise read that label again and again.
      if (target >= runStart) {
        return base::Fail(ErrBadName);
      }
      // Only the first pointer sets where the caller goes on; labels reached through it lie
      // earlier in the message.
      if (!jumped) {
        name.next = pos + 2;
        jumped = true;
      }
      pos = runStart = target;
      continue;
    }
    if ((len & 0xC0) != 0) {
      return base::Fail(ErrBadName);  // reserved label types
    }
    // Room for this label and the final zero.
    if (name.wire.size() + 1 + (len == 0 ? 0 : len + 1) > MaxNameLen) {
      return base::Fail(ErrLongName);
    }
    if (len == 0) {
      name.wire.push_back(0);
      if (!jumped) {
        name.next = pos + 1;
      }
      break;
    }
    if (pos + 1 + len > msg.size()) {
      return base::Fail(ErrBadName);
    }
    const auto label = msg.subspan(pos + 1, len);
    name.wire.insert(name.wire.end(), msg.begin() + static_cast<std::ptrdiff_t>(pos),
                     msg.begin() + static_cast<std::ptrdiff_t>(pos + 1 + len));
    name.text.append(label.begin(), label.end());
    name.text.push_back('.');
    pos += 1 + len;
  }
  // No label before the final zero means the root.
  if (name.text.empty()) {
    name.text = ".";
  }
  return name;
}

}  // namespace

// Fills the first four bytes of Addr and leaves the rest zero; AddrLen keeps those out of the
// reply.
Record Record::A(std::array<std::uint8_t, 4> addr, std::uint32_t ttl) {
  Record r;
  r.Type = TypeA;
  r.TTL = ttl;
  std::copy(addr.begin(), addr.end(), r.Addr.begin());
  return r;
}

Record Record::AAAA(std::array<std::uint8_t, 16> addr, std::uint32_t ttl) {
  Record r;
  r.Type = TypeAAAA;
  r.TTL = ttl;
  r.Addr = addr;
  return r;
}

base::Result<Header> ParseHeader(View msg) {
  // This one check covers all six fields, the last of which ends at byte 11. The counts are taken
  // as claimed, so callers must still find the records they promise.
  if (msg.size() < HeaderLen) {
    return base::Fail(ErrShortHeader);
  }
  Header h;
  h.ID = get16(msg, 0);
  h.Flags = get16(msg, 2);
  h.QDCount = get16(msg, 4);
  h.ANCount = get16(msg, 6);
  h.NSCount = get16(msg, 8);
  h.ARCount = get16(msg, 10);
  return h;
}

base::Result<Question> ParseQuestion(View msg) {
  const auto header = ParseHeader(msg);
  if (!header) {
    return std::unexpected(header.error());
  }
  if (header->QDCount == 0) {
    return base::Fail(ErrNoQuestion);
  }
  auto name = readName(msg, HeaderLen);
  if (!name) {
    return std::unexpected(std::move(name.error()));
  }
  // Type and class take two bytes each, and may end exactly at the end of the message.
  if (name->next + 4 > msg.size()) {
    return base::Fail(ErrTruncated);
  }
  Question q;
  q.Name = std::move(name->text);
  q.Type = get16(msg, name->next);
  q.Class = get16(msg, name->next + 2);
  q.Wire = std::move(name->wire);
  // With type and class appended, Wire is a whole question that Reply can copy, and NameWire can
  // cut off the last four bytes.
  q.Wire.insert(q.Wire.end(), msg.begin() + static_cast<std::ptrdiff_t>(name->next),
                msg.begin() + static_cast<std::ptrdiff_t>(name->next + 4));
  return q;
}

Bytes Reply(std::uint8_t rcode, std::span<const Record> answers, const Header& query,
            const Question& question) {
  Header h;
  h.ID = query.ID;
  // The mask 0x7800 keeps the opcode. A query with flags 0x0100 answered with rcode 3 gets 0x8183.
  h.Flags = static_cast<std::uint16_t>(Header::FlagResponse | (query.Flags & 0x7800) |
                                       (query.Flags & Header::FlagRecursionDesired) |
                                       Header::FlagRecursionAvailable | (rcode & 0xF));
  h.QDCount = 1;
  h.ANCount = static_cast<std::uint16_t>(answers.size());
  Bytes out;
  // An AAAA record takes 28 bytes: pointer 2, type 2, class 2, TTL 4, length 2, address 16. An A
  // record takes 16.
  out.reserve(HeaderLen + question.Wire.size() + answers.size() * 28);
  putHeader(out, h);
  out.insert(out.end(), question.Wire.begin(), question.Wire.end());
  for (const Record& r : answers) {
    // The name as a pointer to the question's, right after the header: an answer for a name
    // of any length then still fits a 512-byte datagram.
    put16(out, static_cast<std::uint16_t>(0xC000 | HeaderLen));
    put16(out, r.Type);
    put16(out, ClassIN);
    put32(out, r.TTL);
    put16(out, static_cast<std::uint16_t>(r.AddrLen()));
    out.insert(out.end(), r.Addr.begin(),
               r.Addr.begin() + static_cast<std::ptrdiff_t>(r.AddrLen()));
  }
  return out;
}

// Needs only the header, so it can be built even when the question could not be parsed.
Bytes ServFail(const Header& query) {
  Header h;
  h.ID = query.ID;
  h.Flags = Header::FlagResponse | RCodeServFail;
  Bytes out;
  out.reserve(HeaderLen);
  putHeader(out, h);
  return out;
}

base::Result<Bytes> Query(std::uint16_t id, std::string_view name, std::uint16_t type) {
  // Both "example.com" and "example.com." give the same bytes; "." and an empty name skip the loop
  // and encode the root.
  if (!name.empty() && name.back() == '.') {
    name.remove_suffix(1);
  }
  Header h;
  h.ID = id;
  h.Flags = Header::FlagRecursionDesired;
  h.QDCount = 1;
  Bytes out;
  putHeader(out, h);
  // Starts at 1 for the final zero: "example.com" counts 1 + 8 + 4 = 13.
  std::size_t nameLen = 1;
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > MaxLabelLen) {
      return base::Fail(ErrBadName);
    }
    nameLen += 1 + label.size();
    if (nameLen > MaxNameLen) {
      return base::Fail(ErrLongName);
    }
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) {
      break;
    }
    name.remove_prefix(dot + 1);
    if (name.empty()) {
      return base::Fail(ErrBadName);  // "a.." : an empty label before the final dot
    }
  }
  out.push_back(0);
  put16(out, type);
  put16(out, ClassIN);
  return out;
}

base::Result<std::vector<Record>> ParseAnswers(View msg) {
  const auto header = ParseHeader(msg);
  if (!header) {
    return std::unexpected(header.error());
  }
  std::size_t pos = HeaderLen;
  for (std::uint16_t i = 0; i < header->QDCount; ++i) {
    auto name = readName(msg, pos);
    if (!name) {
      return std::unexpected(std::move(name.error()));
    }
    // Questions are stepped over only to find where the answers begin.
    pos = name->next + 4;
    if (pos > msg.size()) {
      return base::Fail(ErrTruncated);
    }
  }
  std::vector<Record> out;
  // A count larger than the records present fails at the first one missing; nothing is allocated
  // from the count itself.
  for (std::uint16_t i = 0; i < header->ANCount; ++i) {
    auto name = readName(msg, pos);
    if (!name) {
      return std::unexpected(std::move(name.error()));
    }
    pos = name->next;
    if (pos + 10 > msg.size()) {
      return base::Fail(ErrTruncated);
    }
    const std::uint16_t type = get16(msg, pos);
    const std::uint32_t ttl = get32(msg, pos + 4);
    const std::uint16_t rdlen = get16(msg, pos + 8);
    pos += 10;
    if (pos + rdlen > msg.size()) {
      return base::Fail(ErrTruncated);
    }
    // The length must match the type, which also keeps the copy within Addr's 16 bytes; an A
    // record of another length is skipped, not an error.
    if ((type == TypeA && rdlen == 4) || (type == TypeAAAA && rdlen == 16)) {
      Record r;
      r.Name = std::move(name->text);
      r.Type = type;
      r.TTL = ttl;
      std::copy_n(msg.begin() + static_cast<std::ptrdiff_t>(pos), rdlen, r.Addr.begin());
      out.push_back(std::move(r));
    }
    // Skipped records advance too, so an alias record ahead of an address does not upset the
    // position.
    pos += rdlen;
  }
  return out;
}

}  // namespace hushgate::dnswire
