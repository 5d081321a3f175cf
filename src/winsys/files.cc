/*
 * Reads, hashes, compares and copies files, and sets the access rights of the program and data
 * folders. File system errors are mapped to the os error kinds by fsError, so callers can test for
 * a missing file with isNotExist. A copy goes from copyInto, which makes the folder, to copyFile,
 * which skips identical files and replaces the target in one move.
 */
#include "winsys/internal/files.h"

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "os/errors.h"
#include "winsys/internal/run.h"

namespace hushgate::winsys {
namespace {

namespace fs = std::filesystem;

base::Result<std::string> readAll(const std::string& path) {
  std::ifstream in(u8path(path), std::ios::binary);
  if (!in) {
    std::error_code ec;
    (void)fs::status(u8path(path), ec);
    return base::Fail(fsError("read", path, ec ? ec : std::make_error_code(std::errc::io_error)));
  }
  // istream::read, unlike a streambuf iterator, turns a read error into badbit instead of
  // throwing (reading a folder that opened as a file fails so).
  std::string bytes;
  char buf[64 * 1024];
  // The last, partly filled read sets failbit, so gcount decides whether its bytes still count. A
  // file of 70000 bytes gives 65536, then 4464 with a failed stream, then 0, which ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) {
    return base::Fail(fsError("read", path, std::make_error_code(std::errc::io_error)));
  }
  return bytes;
}

}  // namespace

// Strings hold UTF-8. Going through u8string makes the path decode them so, where a plain char
// string would be read in the system code page on Windows.
fs::path u8path(const std::string& s) {
  return fs::path(std::u8string(s.begin(), s.end()));
}

base::Error fsError(std::string_view op, const std::string& path, const std::error_code& ec) {
  const base::Fixed& kind = ec == std::errc::no_such_file_or_directory ? os::ErrNotFound
                            : ec == std::errc::permission_denied       ? os::ErrAccessDenied
                                                                       : os::ErrSystem;
  return base::WrapAs(base::Error(kind), fmt::format("{} {}: {}", op, path, ec.message()));
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  (void)fs::status(u8path(path), ec);
  return !ec;
}

bool isNotExist(const base::Error& err) {
  return base::Is(err, os::ErrNotFound);
}

// An empty result means the file could not be read; an empty file still has a 64-digit hash.
// Callers that compare hashes must treat empty as unknown.
std::string sha256File(const std::string& path) {
  auto bytes = readAll(path);
  if (!bytes) {
    return {};
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// The two files are not treated alike: a missing `a` is an error, a missing `b` is simply a
// different file.
base::Result<Same> sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  (void)fs::status(u8path(a), ec);
  if (ec) {
    return base::Fail(fsError("stat", a, ec));
  }
  const fs::file_status sb = fs::status(u8path(b), ec);
  if (ec || !fs::exists(sb)) {
    if (!ec || ec == std::errc::no_such_file_or_directory) {
      return Same::No;
    }
    return base::Fail(fsError("stat", b, ec));
  }
  const bool same = fs::equivalent(u8path(a), u8path(b), ec);
  if (ec) {
    return base::Fail(fsError("compare", b, ec));
  }
  return same ? Same::Yes : Same::No;
}

base::Status copyFile(os::Files& files, const std::string& source, const std::string& target) {
  // Copying a file over itself is skipped. If the comparison fails the copy goes on, and an
  // unreadable source is then reported by readAll.
  if (auto same = sameFile(source, target); same && *same == Same::Yes) {
    return {};
  }
  auto bytes = readAll(source);
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()));
  }
  // Written beside the target and moved over it: a failed write (a full disk) leaves the
  // target as it was and no partial file.
  const std::string tmp = target + ".new";
  base::Status st = files.WriteSynced(tmp, *bytes);
  if (st) {
    st = files.Replace(tmp, target);
  }
  if (!st) {
    std::error_code ec;
    fs::remove(u8path(tmp), ec);
  }
  return st;
}

base::Status copyInto(os::Files& files, const std::string& source, const std::string& target) {
  std::error_code ec;
  fs::create_directories(u8path(target).parent_path(), ec);
  if (ec) {
    return base::Fail(fsError("create folder for", target, ec));
  }
  return copyFile(files, source, target);
}

// The four-iterator form also compares lengths, so lists of different size are unequal. Order
// matters.
bool sameList(std::span<const std::string> a, std::span<const std::string> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Clears old rights first, then sets the data folder, then the program folder; a failure at the
// data folder leaves the program folder reset but not restricted. The SIDs are those of SYSTEM
// (S-1-5-18), Administrators (S-1-5-32-544) and Users (S-1-5-32-545), used because group names
// vary with the Windows language. (OI)(CI) passes a right on to files and subfolders.
base::Status lockDownFiles(os::System& sys, const Paths& paths, bool dev) {
  for (const std::string& dir : {paths.InstallDir, paths.DataDir}) {
    if (fileExists(dir)) {
      const std::string args[] = {dir, "/reset", "/t", "/c", "/q"};
      (void)run(sys.Run, IcaclsExe, args, ToolLimit);
    }
  }
  std::vector<std::string> data = {paths.DataDir, "/inheritance:r", "/grant:r",
                                   "*S-1-5-18:(OI)(CI)F"};
  // Without dev, SYSTEM alone is granted access to the data folder, so other accounts cannot read
  // or change what lies there.
  if (dev) {
    data.insert(data.end(), {"/grant:r", "*S-1-5-32-544:(OI)(CI)F"});
  }
  if (Ran r = run(sys.Run, IcaclsExe, data, ToolLimit); !r) {
    return std::move(r.Status);
  }
  const std::string program[] = {
      paths.InstallDir, "/inheritance:r",
      "/grant:r",       "*S-1-5-18:(OI)(CI)F",
      "/grant:r",       "*S-1-5-32-545:(OI)(CI)RX",
      "/grant:r",       dev ? "*S-1-5-32-544:(OI)(CI)F" : "*S-1-5-32-544:(OI)(CI)RX"};
  return std::move(run(sys.Run, IcaclsExe, program, ToolLimit).Status);
}

}  // namespace hushgate::winsys
