// The network-adapter and DNS-client cmdlets, as the product calls them: the adapter listing,
// Get-DnsClientServerAddress and Set-DnsClientServerAddress (alone or in try/catch blocks).
// As on Windows, -InterfaceAlias is a wildcard pattern that may match several adapters or
// none, and an adapter without an IP interface has no DNS client object.
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "fakewin/internal.h"
#include "fakewin/pc.h"
#include "fakewin/ps.h"

namespace hushgate::fakewin {
namespace {

constexpr std::string_view kListScript =
    "$ip = @(Get-NetIPInterface | ForEach-Object { $_.InterfaceIndex }); "
    "$ip6 = @(Get-NetIPInterface -AddressFamily IPv6 -ErrorAction SilentlyContinue | "
    "ForEach-Object { $_.InterfaceIndex }); "
    "ConvertTo-Json -Compress -InputObject @(Get-NetAdapter | Select-Object "
    "Name,InterfaceGuid,InterfaceIndex,InterfaceDescription,HardwareInterface,"
    "@{n='Status';e={[string]$_.Status}},@{n='IP';e={$ip -contains $_.InterfaceIndex}},"
    "@{n='IP6';e={$ip6 -contains $_.InterfaceIndex}})";

constexpr std::string_view kNotGone = "$_.CategoryInfo.Category -ne 'ObjectNotFound'";

// How a cmdlet addresses interfaces: -InterfaceAlias with a wildcard pattern, or
// -InterfaceIndex.
struct Target {
  std::optional<std::string> Alias;
  std::uint32_t Index = 0;
};

// One Set-DnsClientServerAddress statement; no servers: -ResetServerAddresses.
struct SetStmt {
  Target To;
  std::optional<std::vector<std::string>> Servers;
};

enum class Catch {
  None,     // a bare statement: its error ends the script
  Swallow,  // catch {}
  Rethrow,  // catch { if (<not ObjectNotFound>) { throw } }
  Print,    // catch { if (<not ObjectNotFound>) { '<prefix>' + $_.Exception.Message } }
};

struct Item {
  std::vector<SetStmt> Stmts;
  Catch How = Catch::None;
  std::string Prefix;
};

std::optional<Target> parseTarget(ScriptCursor& c) {
  if (c.Lit("-InterfaceAlias ")) {
    auto alias = c.Str();
    if (!alias) {
      return std::nullopt;
    }
    return Target{std::move(*alias), 0};
  }
  if (!c.Lit("-InterfaceIndex ")) {
    return std::nullopt;
  }
  std::uint32_t index = 0;
  bool digits = false;
  for (char d = '0'; d <= '9';) {
    if (c.Lit(std::string_view(&d, 1))) {
      index = index * 10 + static_cast<std::uint32_t>(d - '0');
      digits = true;
      d = '0';
    } else {
      ++d;
    }
  }
  if (!digits) {
    return std::nullopt;
  }
  return Target{std::nullopt, index};
}

std::optional<SetStmt> parseSet(ScriptCursor& c) {
  if (!c.Lit("Set-DnsClientServerAddress ")) {
    return std::nullopt;
  }
  auto to = parseTarget(c);
  if (!to) {
    return std::nullopt;
  }
  if (c.Lit(" -ResetServerAddresses -ErrorAction Stop")) {
    return SetStmt{std::move(*to), std::nullopt};
  }
  if (!c.Lit(" -ServerAddresses ")) {
    return std::nullopt;
  }
  auto list = c.List();
  if (!list || !c.Lit(" -ErrorAction Stop")) {
    return std::nullopt;
  }
  return SetStmt{std::move(*to), std::move(*list)};
}

std::optional<Item> parseItem(ScriptCursor& c) {
  Item item;
  if (!c.Lit("try { ")) {
    auto s = parseSet(c);
    if (!s) {
      return std::nullopt;
    }
    item.Stmts.push_back(std::move(*s));
    return item;
  }
  do {
    auto s = parseSet(c);
    if (!s) {
      return std::nullopt;
    }
    item.Stmts.push_back(std::move(*s));
  } while (c.Lit("; "));
  if (c.Lit(" } catch {}")) {
    item.How = Catch::Swallow;
    return item;
  }
  if (!c.Lit(" } catch { if (") || !c.Lit(kNotGone) || !c.Lit(") { ")) {
    return std::nullopt;
  }
  if (c.Lit("throw } }")) {
    item.How = Catch::Rethrow;
    return item;
  }
  auto prefix = c.Str();
  if (!prefix || !c.Lit(" + $_.Exception.Message } }")) {
    return std::nullopt;
  }
  item.How = Catch::Print;
  item.Prefix = std::move(*prefix);
  return item;
}

std::optional<std::vector<Item>> parseSetScript(std::string_view script) {
  ScriptCursor c(script);
  std::vector<Item> items;
  for (;;) {
    auto item = parseItem(c);
    if (!item) {
      return std::nullopt;
    }
    items.push_back(std::move(*item));
    if (c.AtEnd()) {
      return items;
    }
    if (c.Lit("\n")) {
      if (c.AtEnd()) {
        return items;
      }
      continue;
    }
    if (!c.Lit("; ")) {
      return std::nullopt;
    }
  }
}

std::u32string codePoints(std::string_view utf8) {
  std::u32string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < utf8.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

char32_t fold(char32_t c) {
  return c >= U'A' && c <= U'Z' ? c + 32 : c;
}

// A "[" without its "]" makes PowerShell refuse the pattern.
bool validPattern(std::u32string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == U'`') {
      ++i;
    } else if (p[i] == U'[') {
      const auto close = p.find(U']', i + 1);
      if (close == std::u32string_view::npos) {
        return false;
      }
      i = close;
    }
  }
  return true;
}

// PowerShell's wildcard match, ASCII case ignored: * any run, ? one character, [abc] and
// [a-z] one of a set, ` makes the next character literal.
bool wildcard(std::u32string_view p, std::u32string_view s) {
  if (p.empty()) {
    return s.empty();
  }
  switch (p[0]) {
    case U'*':
      for (std::size_t k = 0; k <= s.size(); ++k) {
        if (wildcard(p.substr(1), s.substr(k))) {
          return true;
        }
      }
      return false;
    case U'?':
      return !s.empty() && wildcard(p.substr(1), s.substr(1));
    case U'[': {
      const auto close = p.find(U']', 1);
      const std::u32string_view set = p.substr(1, close - 1);
      bool in = false;
      for (std::size_t k = 0; !s.empty() && k < set.size(); ++k) {
        if (k + 2 < set.size() && set[k + 1] == U'-') {
          in = in || (fold(s[0]) >= fold(set[k]) && fold(s[0]) <= fold(set[k + 2]));
          k += 2;
        } else {
          in = in || fold(s[0]) == fold(set[k]);
        }
      }
      return in && wildcard(p.substr(close + 1), s.substr(1));
    }
    case U'`':
      if (p.size() > 1) {
        return !s.empty() && fold(s[0]) == fold(p[1]) && wildcard(p.substr(2), s.substr(1));
      }
      [[fallthrough]];
    default:
      return !s.empty() && fold(s[0]) == fold(p[0]) && wildcard(p.substr(1), s.substr(1));
  }
}

// A cmdlet error: its text and whether its category is ObjectNotFound.
struct CmdletError {
  std::string Text;
  bool NotFound = false;
};

}  // namespace

void PC::installDNSClient() {
  // The adapter listing, printed as ConvertTo-Json -Compress prints it.
  AddScriptForm([this](std::string_view script) -> std::optional<os::Exit> {
    if (script != kListScript) {
      return std::nullopt;
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Adapter& a : Adapters()) {
      list.push_back({{"Name", a.Name},
                      {"InterfaceGuid", a.InterfaceGuid},
                      {"InterfaceIndex", a.InterfaceIndex},
                      {"InterfaceDescription", a.InterfaceDescription},
                      {"HardwareInterface", a.HardwareInterface},
                      {"Status", a.Status},
                      {"IP", a.IPInterface},
                      {"IP6", a.IPInterface && a.IPv6}});
    }
    listed();
    return os::Exit{0, list.dump() + "\r\n"};
  });

  // The adapters a target names, or the cmdlet's error: no match, or a match without an IP
  // interface, has no MSFT_DNSClientServerAddress object.
  const auto resolve =
      [this](const Target& t) -> std::pair<std::vector<Adapter>, std::optional<CmdletError>> {
    const std::string property = t.Alias ? "InterfaceAlias" : "InterfaceIndex";
    const std::string value = t.Alias ? *t.Alias : std::to_string(t.Index);
    const CmdletError none{
        fmt::format("No MSFT_DNSClientServerAddress objects found with property '{}' equal to "
                    "'{}'.  Verify the value of the property and retry.",
                    property, value),
        true};
    std::vector<Adapter> out;
    for (const Adapter& a : Adapters()) {
      bool match = false;
      if (t.Alias) {
        if (!validPattern(codePoints(*t.Alias))) {
          return {{},
                  CmdletError{fmt::format("The specified wildcard character pattern is not "
                                          "valid: {}",
                                          *t.Alias),
                              false}};
        }
        match = wildcard(codePoints(*t.Alias), codePoints(a.Name));
      } else {
        match = a.InterfaceIndex == t.Index;
      }
      if (match && a.IPInterface) {
        out.push_back(a);
      }
    }
    if (out.empty()) {
      return {{}, none};
    }
    return {std::move(out), std::nullopt};
  };

  // The servers the system uses now: static ones, else DHCP's.
  AddScriptForm([this, resolve](std::string_view script) -> std::optional<os::Exit> {
    ScriptCursor c(script);
    if (!c.Lit("@(Get-DnsClientServerAddress ")) {
      return std::nullopt;
    }
    auto target = parseTarget(c);
    if (!target || !c.Lit(" | ForEach-Object { $_.ServerAddresses }) -join ','") || !c.AtEnd()) {
      return std::nullopt;
    }
    auto [adapters, err] = resolve(*target);
    if (err) {
      return os::Exit{1, fmt::format("Get-DnsClientServerAddress : {}\r\n", err->Text)};
    }
    std::vector<std::string> servers;
    for (const Adapter& a : adapters) {
      std::vector<std::string> v4 = StaticDNS(a.InterfaceGuid, false);
      if (v4.empty()) {
        auto dhcp =
            M().Value(fmt::format("{}\\{}", TcpipInterfaces, a.InterfaceGuid), "DhcpNameServer");
        if (dhcp && std::holds_alternative<std::string>(*dhcp)) {
          for (std::string& srv : base::Split(std::get<std::string>(*dhcp), ' ')) {
            if (!srv.empty()) {
              v4.push_back(std::move(srv));
            }
          }
        }
      }
      servers.insert(servers.end(), v4.begin(), v4.end());
      if (a.IPv6) {
        auto v6 = StaticDNS(a.InterfaceGuid, true);
        servers.insert(servers.end(), v6.begin(), v6.end());
      }
    }
    return os::Exit{0, fmt::format("{}\r\n", fmt::join(servers, ","))};
  });

  // Set-DnsClientServerAddress statements.
  AddScriptForm([this, resolve](std::string_view script) -> std::optional<os::Exit> {
    auto items = parseSetScript(script);
    if (!items) {
      return std::nullopt;
    }
    const auto setOne = [&](const Adapter& a, const SetStmt& s) -> std::optional<CmdletError> {
      if (dnsFails(a.Name)) {
        return CmdletError{"Access is denied.", false};
      }
      if (!s.Servers) {
        SetStaticDNS(a.InterfaceGuid, false, {});
        SetStaticDNS(a.InterfaceGuid, true, {});
        return std::nullopt;
      }
      std::vector<std::string> v4, v6;
      for (const std::string& addr : *s.Servers) {
        boost::system::error_code ec;
        const auto ip = boost::asio::ip::make_address(addr, ec);
        if (ec) {
          return CmdletError{fmt::format("The parameter is incorrect: '{}'.", addr), false};
        }
        (ip.is_v4() ? v4 : v6).push_back(ip.to_string());
      }
      if (!v6.empty() && !a.IPv6) {
        return CmdletError{"The requested operation is not supported on this interface.", false};
      }
      if (!v4.empty()) {
        SetStaticDNS(a.InterfaceGuid, false, v4);
      }
      if (!v6.empty()) {
        SetStaticDNS(a.InterfaceGuid, true, v6);
      }
      return std::nullopt;
    };
    // A wildcard alias sets every adapter it matches.
    const auto apply = [&](const SetStmt& s) -> std::optional<CmdletError> {
      auto [adapters, err] = resolve(s.To);
      if (err) {
        return err;
      }
      for (const Adapter& a : adapters) {
        if (auto e = setOne(a, s)) {
          return e;
        }
      }
      return std::nullopt;
    };
    const auto terminating = [](const CmdletError& e) {
      return fmt::format("Set-DnsClientServerAddress : {}\r\nAt line:1 char:1\r\n", e.Text);
    };
    std::string out;
    for (const Item& item : *items) {
      for (const SetStmt& s : item.Stmts) {
        auto err = apply(s);
        if (!err) {
          continue;
        }
        switch (item.How) {
          case Catch::None:  // a terminating error ends the script
            return os::Exit{1, out + terminating(*err)};
          case Catch::Rethrow:
            if (!err->NotFound) {
              return os::Exit{1, out + terminating(*err)};
            }
            break;
          case Catch::Print:
            if (!err->NotFound) {
              out += item.Prefix + err->Text + "\r\n";
            }
            break;
          case Catch::Swallow:
            break;
        }
        break;  // the rest of the try block is skipped
      }
    }
    return os::Exit{0, out};
  });
}

}  // namespace hushgate::fakewin
