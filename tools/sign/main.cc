// hushgate-sign: the publisher's signing tool for the release and list documents.
//
//   hushgate-sign keygen -secret FILE
//   hushgate-sign release -secret FILE -key-id N -seq N -expires YYYY-MM-DD -version V
//                 -kind fix|feature -rollout 1-100 -base URL [-build-date YYYY-MM-DD]
//                 [-notes TEXT] [-out FILE] PROGRAM...
//   hushgate-sign list -secret FILE -key-id N -seq N -expires YYYY-MM-DD -date YYYY-MM-DD
//                 -domains FILE [-out FILE]
//   hushgate-sign verify -kind release|list [-keys N:HEX,...] FILE
//
// Every document written has passed the product's own checks with the signing key (those of
// ParseManifest or ParseList at the present time) before it is written. Exit status 0 on
// success, 1 on an error, 2 on a usage error.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/error.h"
#include "base/options.h"
#include "base/strings.h"
#include "base/time.h"
#include "release/release.h"
#include "sign/seal.h"

namespace hushgate::sign {
namespace {

namespace fs = std::filesystem;

constexpr const char* usage =
    "usage: hushgate-sign keygen|release|list|verify [options] (-h after a command lists them)\n";

base::Result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::Fail(base::Errorf("read {}: cannot open", path.string()));
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) {
    return base::Fail(base::Errorf("read {}: failed", path.string()));
  }
  return s.str();
}

// Writes `text` to `path` through a temporary file that then replaces it; to the standard
// output when `path` is empty.
base::Status writeOut(const std::string& path, std::string_view text) {
  if (path.empty()) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    return {};
  }
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out.flush()) {
      return base::Fail(base::Errorf("write {}: failed", tmp));
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    return base::Fail(base::Errorf("rename {}: {}", path, ec.message()));
  }
  return {};
}

base::Result<KeyPair> readSecret(const std::string& path) {
  if (path.empty()) {
    return base::Fail(base::Error("-secret is required"));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    return base::Fail(base::Errorf(
        "{}: the secret key file must be readable by its owner only (chmod 600)", path));
  }
  auto text = readFile(path);
  if (!text) {
    return base::Fail(std::move(text.error()));
  }
  auto kp = KeyPairFromSeed(*text);
  sodium_memzero(text->data(), text->size());
  if (!kp) {
    return base::Fail(base::Wrap(std::move(kp.error()), path));
  }
  return kp;
}

// A note when key number `id` of this build's own table is another key: the product would
// refuse what is signed.
void warnUnknownKey(std::int64_t id, const KeyPair& kp) {
  const auto keys = release::PublicKeys();
  const auto it = keys.find(static_cast<int>(id));
  if (it == keys.end()) {
    std::fprintf(stderr,
                 "note: this build has no key number %lld; programs built with it will refuse "
                 "the document until a build that has it is installed\n",
                 static_cast<long long>(id));
  } else if (it->second != kp.Public) {
    std::fprintf(stderr,
                 "warning: key number %lld of this build is another key; programs built with "
                 "it will refuse the document\n",
                 static_cast<long long>(id));
  }
}

base::Result<std::string> sha256File(const fs::path& path, std::int64_t& size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::Fail(base::Errorf("read {}: cannot open", path.string()));
  }
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::vector<char> buf(1 << 16);
  size = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    if (n > 0) {
      crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(buf.data()),
                                static_cast<unsigned long long>(n));
      size += n;
    }
  }
  if (in.bad()) {
    return base::Fail(base::Errorf("read {}: failed", path.string()));
  }
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&st, digest.data());
  return Hex(digest);
}

int fail(const base::Error& err) {
  std::fprintf(stderr, "error: %s\n", err.Text().c_str());
  return 1;
}

int cmdKeygen(std::span<const std::string> args) {
  std::string secret;
  base::OptionSet set("hushgate-sign keygen", base::OptionSet::OnError::Exit);
  set.String(secret, "secret", "", "file for the new secret key (must not exist yet)");
  const auto rest = set.Parse(args);
  if (!rest || !rest->empty() || secret.empty()) {
    std::fputs("usage: hushgate-sign keygen -secret FILE\n", stderr);
    return 2;
  }
  auto kp = NewKeyPair();
  if (!kp) {
    return fail(kp.error());
  }
  // Created for its owner only, and never over an existing key.
  const int fd = ::open(secret.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(base::Errorf("create {}: {}", secret, std::strerror(errno)));
  }
  std::string text = SeedHex(*kp) + "\n";
  const bool ok = ::fchmod(fd, 0600) == 0 &&
                  ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  ::fsync(fd) == 0;
  sodium_memzero(text.data(), text.size());
  ::close(fd);
  if (!ok) {
    ::unlink(secret.c_str());
    return fail(base::Errorf("write {}: failed", secret));
  }
  std::printf("public key: %s\n", Hex(kp->Public).c_str());
  return 0;
}

struct Common {
  std::string Secret;
  std::int64_t KeyID = 0;
  std::int64_t Seq = 0;
  std::string Expires;
  std::string Out;
};

void addCommon(base::OptionSet& set, Common& c) {
  set.String(c.Secret, "secret", "", "secret key file (from keygen)");
  set.Int(c.KeyID, "key-id", 0, "number of the signing key, 1-255");
  set.Int(c.Seq, "seq", 0, "sequence number, higher than every earlier document of the kind");
  set.String(c.Expires, "expires", "", "last day on which the document is accepted, YYYY-MM-DD");
  set.String(c.Out, "out", "", "file to write the document to (default: the standard output)");
}

int cmdRelease(std::span<const std::string> args) {
  Common c;
  std::string version;
  std::string kind;
  std::int64_t rollout = 0;
  std::string base;
  std::string buildDate;
  std::string notes;
  base::OptionSet set("hushgate-sign release", base::OptionSet::OnError::Exit);
  addCommon(set, c);
  set.String(version, "version", "", "program version, such as 0.2.0");
  set.String(kind, "kind", "fix", "fix or feature");
  set.Int(rollout, "rollout", 100, "percentage of installs that take the release, 1-100");
  set.String(base, "base", "", "download address of the folder that holds the programs");
  set.String(buildDate, "build-date", "", "build date, YYYY-MM-DD (default: today, UTC)");
  set.String(notes, "notes", "", "release notes (the first 200 bytes are shown)");
  const auto files = set.Parse(args);
  if (!files || files->empty()) {
    std::fputs("usage: hushgate-sign release [options] PROGRAM...\n", stderr);
    return 2;
  }
  auto kp = readSecret(c.Secret);
  if (!kp) {
    return fail(kp.error());
  }
  if (buildDate.empty()) {
    buildDate = base::FormatRFC3339(base::Now().UTC()).substr(0, 10);
  }
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  nlohmann::ordered_json m;
  m["seq"] = c.Seq;
  m["expires"] = c.Expires;
  m["version"] = version;
  m["buildDate"] = buildDate;
  m["kind"] = kind;
  m["rollout"] = rollout;
  m["files"] = nlohmann::ordered_json::array();
  for (const std::string& file : *files) {
    std::int64_t size = 0;
    auto hash = sha256File(file, size);
    if (!hash) {
      return fail(hash.error());
    }
    const std::string name = fs::path(file).filename().string();
    m["files"].push_back(
        {{"name", name}, {"url", base + "/" + name}, {"sha256", *hash}, {"size", size}});
  }
  if (!notes.empty()) {
    m["notes"] = notes;
  }
  const std::string doc =
      Seal(release::KindRelease, static_cast<int>(c.KeyID), m.dump(), kp->Secret);
  const release::Keys keys{{static_cast<int>(c.KeyID), kp->Public}};
  if (auto r = release::ParseManifest(doc, keys, base::Now()); !r) {
    return fail(base::Wrap(std::move(r.error()), "the release would be refused"));
  }
  warnUnknownKey(c.KeyID, *kp);
  if (auto st = writeOut(c.Out, doc); !st) {
    return fail(st.error());
  }
  return 0;
}

int cmdList(std::span<const std::string> args) {
  Common c;
  std::string date;
  std::string domains;
  base::OptionSet set("hushgate-sign list", base::OptionSet::OnError::Exit);
  addCommon(set, c);
  set.String(date, "date", "", "date of the list, YYYY-MM-DD (default: today, UTC)");
  set.String(domains, "domains", "",
             "file of the domains to add, one a line (blank lines and lines from \"#\" skipped)");
  const auto rest = set.Parse(args);
  if (!rest || !rest->empty() || domains.empty()) {
    std::fputs("usage: hushgate-sign list [options] -domains FILE\n", stderr);
    return 2;
  }
  auto text = readFile(domains);
  if (!text) {
    return fail(text.error());
  }
  // Each line through the list's own domain rule first, so that a bad one is named.
  std::vector<std::string> add;
  int line = 0;
  for (const std::string& raw : base::Split(*text, '\n')) {
    ++line;
    const std::string_view d = base::TrimSpace(raw);
    if (d.empty() || d.front() == '#') {
      continue;
    }
    if (!release::ListDomainOK(d)) {
      return fail(base::Errorf("{} line {}: bad domain \"{}\"", domains, line, d));
    }
    add.emplace_back(d);
  }
  if (add.size() > release::MaxListDomains) {
    return fail(base::Errorf("{}: too many domains ({}, at most {})", domains, add.size(),
                             release::MaxListDomains));
  }
  auto kp = readSecret(c.Secret);
  if (!kp) {
    return fail(kp.error());
  }
  if (date.empty()) {
    date = base::FormatRFC3339(base::Now().UTC()).substr(0, 10);
  }
  nlohmann::ordered_json l;
  l["seq"] = c.Seq;
  l["expires"] = c.Expires;
  l["date"] = date;
  l["add"] = add;
  const std::string doc = Seal(release::KindList, static_cast<int>(c.KeyID), l.dump(), kp->Secret);
  const release::Keys keys{{static_cast<int>(c.KeyID), kp->Public}};
  if (auto r = release::ParseList(doc, keys, base::Now()); !r) {
    return fail(base::Wrap(std::move(r.error()), "the list would be refused"));
  }
  warnUnknownKey(c.KeyID, *kp);
  if (auto st = writeOut(c.Out, doc); !st) {
    return fail(st.error());
  }
  return 0;
}

int cmdVerify(std::span<const std::string> args) {
  std::string kind;
  std::string extra;
  base::OptionSet set("hushgate-sign verify", base::OptionSet::OnError::Exit);
  set.String(kind, "kind", "", "release or list");
  set.String(extra, "keys", "",
             "further public keys as N:HEX, separated by commas (a number of this build's own "
             "table keeps its key)");
  const auto files = set.Parse(args);
  if (!files || files->size() != 1 || (kind != release::KindRelease && kind != release::KindList)) {
    std::fputs("usage: hushgate-sign verify -kind release|list [-keys N:HEX,...] FILE\n", stderr);
    return 2;
  }
  release::Keys keys = release::PublicKeys();
  for (const std::string& item : base::Split(extra, ',')) {
    if (item.empty()) {
      continue;
    }
    const auto colon = item.find(':');
    int number = 0;
    bool ok = colon != std::string::npos && colon > 0 && colon <= 3;
    for (std::size_t i = 0; ok && i < colon; ++i) {
      ok = item[i] >= '0' && item[i] <= '9';
      number = number * 10 + (item[i] - '0');
    }
    const auto pub = ok ? PublicKeyFromHex(item.substr(colon + 1))
                        : base::Result<release::PublicKey>(base::Fail(base::Error("")));
    if (!ok || !pub || number < 1 || number > 255) {
      return fail(base::Errorf("-keys: \"{}\" is not N:64 hexadecimal digits", item));
    }
    keys.emplace(number, *pub);  // never over a key of this build's own table
  }
  auto doc = readFile((*files)[0]);
  if (!doc) {
    return fail(doc.error());
  }
  const base::Time now = base::Now();
  auto opened = release::Open(*doc, kind, keys, now);
  if (!opened) {
    return fail(opened.error());
  }
  base::Status content;
  if (kind == release::KindRelease) {
    if (auto m = release::ParseManifest(*doc, keys, now); !m) {
      content = base::Fail(std::move(m.error()));
    }
  } else if (auto l = release::ParseList(*doc, keys, now); !l) {
    content = base::Fail(std::move(l.error()));
  }
  std::printf("%s\n", opened->Payload.c_str());
  if (!content) {
    return fail(content.error());
  }
  std::fprintf(stderr, "verified: %s number %lld, valid through %s\n", kind.c_str(),
               static_cast<long long>(opened->Seq), opened->Expires.c_str());
  return 0;
}

int run(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    std::fputs(usage, stderr);
    return 2;
  }
  const std::string& cmd = argv[0];
  const std::span<const std::string> args(argv.begin() + 1, argv.end());
  if (cmd == "keygen") {
    return cmdKeygen(args);
  }
  if (cmd == "release") {
    return cmdRelease(args);
  }
  if (cmd == "list") {
    return cmdList(args);
  }
  if (cmd == "verify") {
    return cmdVerify(args);
  }
  std::fputs(usage, stderr);
  return 2;
}

}  // namespace
}  // namespace hushgate::sign

int main(int argc, char** argv) {
  try {
    return hushgate::sign::run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
