// listbuild: builds the built-in block list from the source lists that a manifest describes,
// and the third-party notice that ships beside the programs.
//
//   listbuild -manifest sources.json -sources DIR -out blocklist.txt [-notice NOTICE.txt]
//             [-exclude exclude.txt] [-psl public_suffix_list.dat]
//             [-date "YYYY-MM-DD hh:mm:ss UTC"] [-compare OLD]
//   listbuild -manifest sources.json -notice NOTICE.txt      (the notice only)
//
// Exit status 0 on success, 1 on an error (among them a list that would block a popular site
// or a parent of one), 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/error.h"
#include "base/options.h"
#include "blocklist/list.h"
#include "listbuild/merge.h"
#include "userblock/listbuild.h"

namespace hushgate::listbuild {
namespace {

base::Result<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::Fail(base::Errorf("read {}: cannot open", path.string()));
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

base::Status writeFile(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out.flush()) {
      return base::Fail(base::Errorf("write {}: failed", tmp.string()));
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    return base::Fail(base::Errorf("rename {}: {}", path.string(), ec.message()));
  }
  return {};
}

// The product's own matcher over the written text must not block a popular site or a parent
// of one: the last safety net against a bad source or a fault in the merge.
base::Status checkPopular(std::string_view text) {
  const auto list = blocklist::List::Parse(text);
  for (const std::string& site : userblock::listbuild::Popular()) {
    for (std::string_view n = site; !n.empty();) {
      if (list.Blocked(n)) {
        return base::Fail(
            base::Errorf("listbuild: the list would block {} (popular site {})", n, site));
      }
      const std::size_t dot = n.find('.');
      n = dot == std::string_view::npos ? std::string_view() : n.substr(dot + 1);
    }
  }
  return {};
}

std::string explain(const Merger& m, const std::string& name) {
  std::string families;
  for (const std::string& f : m.Votes(name)) {
    families += (families.empty() ? "" : ",") + f;
  }
  std::string exact;
  for (const std::string& f : m.PermissiveExact(name)) {
    exact += (exact.empty() ? "" : ",") + f;
  }
  const auto checked = userblock::listbuild::Normalize(name);
  return fmt::format("{}\tvotes={}\tpermissive-exact={}{}{}{}", name,
                     families.empty() ? "-" : families, exact.empty() ? "-" : exact,
                     m.Guarded(name) ? "\tpopular-or-parent" : "",
                     m.IsSuffix(name) ? "\tpublic-suffix" : "",
                     checked.Valid && checked.Text == name ? "" : "\tinvalid");
}

int run(std::span<const std::string> args) {
  std::string manifestPath, sourcesDir, outPath, noticePath, pslPath, date, comparePath, diffPath,
      excludePath;
  base::OptionSet opts("listbuild", base::OptionSet::OnError::Exit);
  opts.String(manifestPath, "manifest", "", "manifest of the source lists (JSON)");
  opts.String(sourcesDir, "sources", "", "folder holding the source list files");
  opts.String(outPath, "out", "", "block list text to write");
  opts.String(noticePath, "notice", "", "third-party notice to write");
  opts.String(excludePath, "exclude", "", "names that no source may bring into the list");
  opts.String(pslPath, "psl", "/usr/share/publicsuffix/public_suffix_list.dat",
              "Public Suffix List");
  opts.String(date, "date", "", "build date in the header (default: now, UTC)");
  opts.String(comparePath, "compare", "", "an existing block list to compare the result with");
  opts.String(diffPath, "diff", "", "with -compare: write each differing name and its votes here");
  const auto rest = opts.Parse(args);
  if (!rest || manifestPath.empty() || (outPath.empty() && noticePath.empty())) {
    std::fputs(opts.Usage().c_str(), stderr);
    return 2;
  }
  const auto fail = [](const base::Error& e) {
    std::fprintf(stderr, "error: %s\n", e.Text().c_str());
    return 1;
  };

  const auto manifestText = readFile(manifestPath);
  if (!manifestText) {
    return fail(manifestText.error());
  }
  const auto manifest = ReadManifest(*manifestText);
  if (!manifest) {
    return fail(manifest.error());
  }
  if (!noticePath.empty()) {
    if (auto st = writeFile(noticePath, Notice(*manifest)); !st) {
      return fail(st.error());
    }
  }
  if (outPath.empty() && comparePath.empty()) {
    return 0;
  }
  if (sourcesDir.empty()) {
    std::fputs("error: -sources is needed to build the list\n", stderr);
    return 2;
  }

  std::vector<std::string> excluded;
  if (!excludePath.empty()) {
    const auto text = readFile(excludePath);
    if (!text) {
      return fail(text.error());
    }
    excluded = userblock::listbuild::Lines(*text);
    std::fprintf(stderr, "listbuild: %s: %zu names excluded\n", excludePath.c_str(),
                 excluded.size());
  }
  std::vector<Loaded> loaded;
  for (const Source& s : manifest->Sources) {
    const auto text = readFile(std::filesystem::path(sourcesDir) / s.File);
    if (!text) {
      return fail(text.error());
    }
    Loaded l{.Meta = s, .Names = {}};
    for (std::string& line : userblock::listbuild::Lines(*text)) {
      l.Names.insert(std::move(line));
    }
    std::fprintf(stderr, "listbuild: %s: %zu names\n", s.File.c_str(), l.Names.size());
    loaded.push_back(std::move(l));
  }
  const auto psl = readFile(pslPath);
  if (!psl) {
    return fail(psl.error());
  }
  const Merger merger(std::move(loaded), PublicSuffixes::Parse(*psl),
                      userblock::listbuild::Popular(), manifest->SingleFamily, excluded);
  const Outcome out = merger.Build();
  std::fprintf(stderr, "listbuild: %zu domains; removed %zu invalid, %zu public suffixes\n",
               out.Domains.size(), out.RemovedInvalid.size(), out.RemovedSuffix.size());
  for (const auto* removed : {&out.RemovedInvalid, &out.RemovedSuffix}) {
    for (const std::string& n : *removed) {
      std::fprintf(stderr, "listbuild: removed %s\n", explain(merger, n).c_str());
    }
  }
  // The safety net against a bad source: never ship a list that blocks an everyday site.
  if (!out.Popular.empty()) {
    for (const std::string& n : out.Popular) {
      std::fprintf(stderr, "listbuild: popular site or its parent: %s\n",
                   explain(merger, n).c_str());
    }
    std::fprintf(stderr,
                 "error: listbuild: the list would block %zu popular sites or their parents\n",
                 out.Popular.size());
    return 1;
  }

  if (date.empty()) {
    date = fmt::format("{:%Y-%m-%d %H:%M:%S} UTC",
                       std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  }
  std::string text = Header(manifest->Sources, {.BuildDate = date,
                                                .Tool = "hushgate listbuild",
                                                .Domains = out.Domains.size(),
                                                .SingleFamilies = manifest->SingleFamily.Families});
  for (const std::string& d : out.Domains) {
    text += d;
    text += '\n';
  }
  if (auto st = checkPopular(text); !st) {
    return fail(st.error());
  }
  if (!outPath.empty()) {
    if (auto st = writeFile(outPath, text); !st) {
      return fail(st.error());
    }
  }

  if (!comparePath.empty()) {
    const auto old = readFile(comparePath);
    if (!old) {
      return fail(old.error());
    }
    const std::vector<std::string> theirs = userblock::listbuild::Lines(*old);
    std::vector<std::string> onlyOurs, onlyTheirs;
    std::ranges::set_difference(out.Domains, theirs, std::back_inserter(onlyOurs));
    std::ranges::set_difference(theirs, out.Domains, std::back_inserter(onlyTheirs));
    std::printf("compare: ours %zu, theirs %zu, only ours %zu, only theirs %zu\n",
                out.Domains.size(), theirs.size(), onlyOurs.size(), onlyTheirs.size());
    std::string diff;
    for (const std::string& n : onlyOurs) {
      diff += "+ " + explain(merger, n) + "\n";
    }
    for (const std::string& n : onlyTheirs) {
      diff += "- " + explain(merger, n) + "\n";
    }
    if (!diffPath.empty()) {
      if (auto st = writeFile(diffPath, diff); !st) {
        return fail(st.error());
      }
    } else {
      std::fputs(diff.c_str(), stdout);
    }
  }
  return 0;
}

}  // namespace
}  // namespace hushgate::listbuild

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return hushgate::listbuild::run(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
