/*
 * Takes a release from the network to the install folder in steps that each leave something to
 * fall back on. Download fills the staging folder through downloadOne, which gives a file its
 * final name once length and digest match. Swap copies from staging and backs up what it replaces,
 * Restore works from those backups, and Cleanup deletes the leftovers. Swap therefore needs a
 * completed Download, and Cleanup must wait until the backups are no longer wanted if their folder
 * is on its list. What one step hands to the next lies in file names and suffixes alone.
 */
#include "selfupdate/selfupdate.h"

#include <optional>

#include <fmt/format.h>

#include "base/context.h"
#include "base/sha256.h"
#include "os/errors.h"
#include "os/path.h"

namespace hushgate::selfupdate {
namespace {

// The host (with its port) of an address, as the redirect refusal names it.
std::string_view hostOf(std::string_view url) {
  const auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

void wait(const Pause& pause, base::Duration d) {
  if (pause) {
    pause(d);
  } else {
    base::Pause(d);
  }
}


}  // namespace

os::RedirectRule RedirectRule() {
  return [](const std::string& target, int followed) -> base::Status {
    // Values 0, 1 and 2 go on to the address check and 3 is refused. The count comes first, so a
    // fourth redirect to a refused address is reported as too many.
    if (followed >= MaxRedirects) {
      return base::Fail(ErrTooManyRedirects);
    }
    // Each target is checked again, since an allowed first address may redirect anywhere. The
    // error names the host alone, which keeps path and query out of it.
    if (!release::AllowedURL(target)) {
      return base::Fail(base::WrapAs(base::Error(ErrRedirectRefused),
                                     fmt::format("redirect to {} refused", hostOf(target))));
    }
    return {};
  };
}

os::HttpOptions ClientOptions(std::chrono::milliseconds timeout, std::size_t maxBody) {
  os::HttpOptions o;
  o.Timeout = timeout;
  o.Redirect = os::Redirects::Follow;
  o.MaxRedirects = MaxRedirects;
  o.AllowRedirect = RedirectRule();
  o.MaxBody = maxBody;
  return o;
}

base::Result<std::string> Get(const os::HttpClient& client, const std::string& url,
                              std::size_t maxSize, std::chrono::steady_clock::time_point deadline,
                              std::stop_token stop) {
  if (!release::AllowedURL(url)) {
    return base::Fail(
        base::WrapAs(base::Error(ErrNotOurs), fmt::format("{} is not one of our addresses", url)));
  }
  os::HttpRequest req;
  req.URL = url;
  req.Deadline = deadline;
  std::string body;
  // At most one byte more than allowed is read: enough to tell that it is too large.
  req.OnBody = [&body, maxSize](std::string_view piece) -> base::Status {
    // With maxSize 10 and 8 bytes held, room is 3: a piece of 2 fits exactly, a piece of 5 is cut
    // to 3, and the 11 bytes then end the read. An accepted piece leaves at most maxSize bytes, so
    // the subtraction does not wrap.
    const std::size_t room = maxSize + 1 - body.size();
    body.append(piece.substr(0, room));
    if (piece.size() > room || body.size() > maxSize) {
      return base::Fail(ErrTooLarge);
    }
    return {};
  };
  auto res = client.Do(req, std::move(stop));
  if (!res) {
    // The limit can be hit in OnBody above or in the client's own body limit; callers get one
    // error for both.
    if (base::Is(res.error(), ErrTooLarge) || base::Is(res.error(), os::ErrHttpTooLarge)) {
      return base::Fail(ErrTooLarge);
    }
    return std::unexpected(std::move(res.error()));
  }
  if (res->Status != 200) {
    return base::Fail(
        base::WrapAs(base::Error(ErrStatus), fmt::format("{}: HTTP {}", url, res->Status)));
  }
  return body;
}

base::Status downloadOne(os::Files& files, const os::HttpClient& client, const release::File& f,
                         const std::string& staging, std::chrono::steady_clock::time_point deadline,
                         std::stop_token stop) {
  if (!release::AllowedURL(f.URL)) {
    return base::Fail(ErrNotOurs);
  }
  // The plain name appears in staging after the checks below, so an interrupted download leaves
  // nothing that Swap could take for a finished file.
  const std::string part = os::JoinPath(staging, {f.Name + std::string(PartSuffix)});
  auto out = files.Create(part);
  if (!out) {
    return std::unexpected(std::move(out.error()));
  }
  base::SHA256 sha;
  // Size 100 gives limit 101. With 90 bytes got, a piece of 11 ends at 101 and fails the length
  // check after the request; a piece of 12 is over, is cut to 11 and stops the transfer at once.
  const std::uint64_t limit = static_cast<std::uint64_t>(f.Size) + 1;
  std::uint64_t got = 0;
  std::optional<base::Error> writeError;
  os::HttpRequest req;
  req.URL = f.URL;
  req.Deadline = deadline;
  req.OnBody = [&](std::string_view piece) -> base::Status {
    const bool over = got + piece.size() > limit;
    piece = piece.substr(0, static_cast<std::size_t>(limit - got));
    got += piece.size();
    // File and digest get the same cut piece, so the digest describes what was written.
    sha.Add(piece);
    if (base::Status w = (*out)->Write(piece); !w) {
      writeError = w.error();
      return w;
    }
    if (over) {
      return base::Fail(ErrSize);  // read no further: the size is wrong whatever follows
    }
    return {};
  };
  auto res = client.Do(req, std::move(stop));
  // Closed before every return below, because Windows commonly refuses to rename or delete an open
  // file, and both the rename here and Download's clean-up follow.
  const base::Status closed = (*out)->Close();
  if (writeError) {
    return base::Fail(std::move(*writeError));
  }
  // A transfer stopped for its length goes on to the length check, where got is Size + 1, so the
  // error can give both numbers.
  const bool oversize = !res && base::Is(res.error(), ErrSize);
  if (!res && !oversize) {
    return std::unexpected(std::move(res.error()));
  }
  if (res && res->Status != 200) {
    return base::Fail(base::WrapAs(base::Error(ErrStatus), fmt::format("HTTP {}", res->Status)));
  }
  if (!closed) {
    return closed;
  }
  if (got != static_cast<std::uint64_t>(f.Size)) {
    return base::Fail(
        base::WrapAs(base::Error(ErrSize), fmt::format("size {}, expected {}", got, f.Size)));
  }
  if (sha.Hex() != f.SHA256) {
    return base::Fail(ErrDigest);
  }
  return files.Rename(part, os::JoinPath(staging, {f.Name}));
}

base::Status Download(os::Files& files, const os::HttpClient& client, const release::Manifest& m,
                      const std::string& staging, std::chrono::steady_clock::time_point deadline,
                      std::stop_token stop) {
  // Staging is wiped so that a later Swap cannot find half a release; a failure to wipe it does
  // not replace the first error.
  const auto fail = [&](std::string_view name, base::Error err) {
    (void)files.RemoveAll(staging);
    return base::Fail(base::Wrap(std::move(err), name));
  };
  if (base::Status st = files.RemoveAll(staging); !st) {
    return fail("staging", std::move(st.error()));
  }
  if (base::Status st = files.MakeFolders(staging); !st) {
    return fail("staging", std::move(st.error()));
  }
  for (const release::File& f : m.Files) {
    // The deadline is one moment for the whole release, not an allowance per file.
    if (base::Status st = downloadOne(files, client, f, staging, deadline, stop); !st) {
      return fail(f.Name, std::move(st.error()));
    }
  }
  return {};
}

std::string FileHash(os::Files& files, const std::string& path) {
  auto bytes = files.Read(path);
  // Two unreadable files give the same empty result, so a caller comparing hashes has to rule that
  // out first.
  if (!bytes) {
    return {};
  }
  return base::SHA256Hex(*bytes);
}

base::Status copyFile(os::Files& files, const std::string& from, const std::string& to) {
  auto bytes = files.Read(from);
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()));
  }
  // A failed write may leave a partial file, which is why Swap and Restore copy to "name.new" and
  // then rename.
  return files.WriteSynced(to, *bytes);
}

base::Status renameRetry(os::Files& files, const std::string& from, const std::string& to,
                         const Pause& pause) {
  base::Status last;
  for (int attempt = 1; attempt <= RenameAttempts; ++attempt) {
    last = files.Rename(from, to);
    if (last) {
      return last;
    }
    // Waiting cannot bring back a missing source. Any other failure, such as a file held open by
    // another program, may pass and is tried again.
    if (auto there = files.Stat(from); !there && base::Is(there.error(), os::ErrNotFound)) {
      return last;
    }
    // No pause follows the last attempt: 20 attempts make 19 pauses.
    if (attempt < RenameAttempts) {
      wait(pause, RenamePause);
    }
  }
  return last;
}

void undo(os::Files& files, const std::string& install, std::span<const std::string> names) {
  // Pass names whose two renames both succeeded. For an untouched name this would delete the
  // installed file with no "name.old" to bring back.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const std::string target = os::JoinPath(install, {*it});
    (void)files.Remove(target);
    (void)files.Rename(target + std::string(OldSuffix), target);
  }
}

void cleanupSuffix(os::Files& files, const std::string& install, std::span<const std::string> names,
                   std::string_view suffix) {
  for (const std::string& name : names) {
    (void)files.Remove(os::JoinPath(install, {name}) + std::string(suffix));
  }
}

base::Status Swap(os::Files& files, const Folders& dirs, std::span<const std::string> names,
                  const Pause& pause) {
  // From here the backups of an earlier swap are gone, even if this one fails further down.
  if (base::Status st = files.RemoveAll(dirs.Previous); !st) {
    return base::Fail(base::Wrap(std::move(st.error()), "clear the backups"));
  }
  if (base::Status st = files.MakeFolders(dirs.Previous); !st) {
    return base::Fail(base::Wrap(std::move(st.error()), "make the backup folder"));
  }
  const auto giveUp = [&](base::Error err) {
    cleanupSuffix(files, dirs.Install, names, NewSuffix);
    return base::Fail(std::move(err));
  };
  // The first pass copies and the second renames within one folder, so a full disk or an
  // unreadable file shows up while the installed files are still untouched.
  for (const std::string& name : names) {
    const std::string installed = os::JoinPath(dirs.Install, {name});
    if (auto there = files.Stat(installed); !there) {
      return giveUp(base::Wrap(std::move(there.error()), name + " is not installed"));
    }
    if (base::Status st = copyFile(files, installed, os::JoinPath(dirs.Previous, {name})); !st) {
      return giveUp(base::Wrap(std::move(st.error()), "backup of " + name));
    }
    if (base::Status st =
            copyFile(files, os::JoinPath(dirs.Staging, {name}), installed + std::string(NewSuffix));
        !st) {
      return giveUp(base::Wrap(std::move(st.error()), "copy of new " + name));
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string installed = os::JoinPath(dirs.Install, {names[i]});
    const std::string aside = installed + std::string(OldSuffix);
    // The files before this one, both renames done. At i = 2 these are names 0 and 1; name 2 is
    // dealt with by its own failure branches.
    const auto done = names.first(i);
    (void)files.Remove(aside);
    if (base::Status st = renameRetry(files, installed, aside, pause); !st) {
      undo(files, dirs.Install, done);
      return giveUp(base::Wrap(std::move(st.error()), "move " + names[i] + " aside"));
    }
    // On failure the current file is already aside and not in `done`, so it is renamed back here
    // before undo handles the others.
    if (base::Status st = renameRetry(files, installed + std::string(NewSuffix), installed, pause);
        !st) {
      (void)files.Rename(aside, installed);
      undo(files, dirs.Install, done);
      return giveUp(base::Wrap(std::move(st.error()), "put new " + names[i] + " in place"));
    }
  }
  return {};
}

base::Status Restore(os::Files& files, const std::string& install, const std::string& previous,
                     std::span<const std::string> names, const Pause& pause) {
  std::vector<std::string> failures;
  for (const std::string& name : names) {
    const std::string backup = os::JoinPath(previous, {name});
    const std::string target = os::JoinPath(install, {name});
    const std::string fresh = target + std::string(NewSuffix);
    const std::string bad = target + std::string(BadSuffix);
    if (auto there = files.Stat(backup); !there) {
      failures.push_back(fmt::format("{}: no backup: {}", name, there.error().Text()));
      continue;
    }
    if (base::Status st = copyFile(files, backup, fresh); !st) {
      failures.push_back(fmt::format("{}: {}", name, st.error().Text()));
      continue;
    }
    (void)files.Remove(bad);
    // The target may be missing, for example when a swap was cut off between its two renames; the
    // backup then goes straight into place.
    if (files.Stat(target)) {
      if (base::Status st = renameRetry(files, target, bad, pause); !st) {
        (void)files.Remove(fresh);
        failures.push_back(fmt::format("{}: move aside: {}", name, st.error().Text()));
        continue;
      }
    }
    if (base::Status st = renameRetry(files, fresh, target, pause); !st) {
      failures.push_back(fmt::format("{}: {}", name, st.error().Text()));
    }
  }
  if (failures.empty()) {
    return {};
  }
  return base::Fail(base::Errorf("{}", fmt::join(failures, "; ")));
}

void Cleanup(os::Files& files, const std::string& install, std::span<const std::string> names,
             std::span<const std::string> folders) {
  for (std::string_view suffix : {OldSuffix, BadSuffix, NewSuffix}) {
    cleanupSuffix(files, install, names, suffix);
  }
  for (const std::string& folder : folders) {
    (void)files.RemoveAll(folder);
  }
}

}  // namespace hushgate::selfupdate
