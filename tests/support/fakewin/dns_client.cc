// The network-adapter and DNS-client cmdlets, as the product calls them: the adapter listing,
// Get-DnsClientServerAddress and Set-DnsClientServerAddress (alone or in try/catch blocks).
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
    "ConvertTo-Json -Compress -InputObject @(Get-NetAdapter | Select-Object "
    "Name,InterfaceGuid,InterfaceDescription,HardwareInterface,"
    "@{n='Status';e={[string]$_.Status}})";

// One Set-DnsClientServerAddress statement; no servers: -ResetServerAddresses.
struct SetStmt {
  std::string Alias;
  std::optional<std::vector<std::string>> Servers;
};

// A statement, or a try block whose catch prints its prefix and the message (Prefix set) or
// nothing.
struct Item {
  std::vector<SetStmt> Stmts;
  bool Try = false;
  std::optional<std::string> Prefix;
};

std::optional<SetStmt> parseSet(ScriptCursor& c) {
  if (!c.Lit("Set-DnsClientServerAddress -InterfaceAlias ")) {
    return std::nullopt;
  }
  auto alias = c.Str();
  if (!alias) {
    return std::nullopt;
  }
  if (c.Lit(" -ResetServerAddresses -ErrorAction Stop")) {
    return SetStmt{std::move(*alias), std::nullopt};
  }
  if (!c.Lit(" -ServerAddresses ")) {
    return std::nullopt;
  }
  auto list = c.List();
  if (!list || !c.Lit(" -ErrorAction Stop")) {
    return std::nullopt;
  }
  return SetStmt{std::move(*alias), std::move(*list)};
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
  item.Try = true;
  do {
    auto s = parseSet(c);
    if (!s) {
      return std::nullopt;
    }
    item.Stmts.push_back(std::move(*s));
  } while (c.Lit("; "));
  if (c.Lit(" } catch {}")) {
    return item;
  }
  if (!c.Lit(" } catch { ")) {
    return std::nullopt;
  }
  item.Prefix = c.Str();
  if (!item.Prefix || !c.Lit(" + $_.Exception.Message }")) {
    return std::nullopt;
  }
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
                      {"InterfaceDescription", a.InterfaceDescription},
                      {"HardwareInterface", a.HardwareInterface},
                      {"Status", a.Status}});
    }
    return os::Exit{0, list.dump() + "\r\n"};
  });

  const auto findAdapter = [this](std::string_view alias) -> std::optional<Adapter> {
    for (const Adapter& a : Adapters()) {
      if (base::ToLowerASCII(a.Name) == base::ToLowerASCII(alias)) {
        return a;
      }
    }
    return std::nullopt;
  };
  const auto noAdapter = [](std::string_view alias) {
    return fmt::format(
        "No MSFT_NetAdapter objects found with property 'InterfaceAlias' equal to '{}'.  Verify "
        "the value of the property and retry.",
        alias);
  };

  // The servers the system uses now: static ones, else DHCP's.
  AddScriptForm([this, findAdapter, noAdapter](std::string_view script) -> std::optional<os::Exit> {
    ScriptCursor c(script);
    if (!c.Lit("@(Get-DnsClientServerAddress -InterfaceAlias ")) {
      return std::nullopt;
    }
    auto alias = c.Str();
    if (!alias || !c.Lit(" | ForEach-Object { $_.ServerAddresses }) -join ','") || !c.AtEnd()) {
      return std::nullopt;
    }
    auto a = findAdapter(*alias);
    if (!a) {
      return os::Exit{1, fmt::format("Get-DnsClientServerAddress : {}\r\n", noAdapter(*alias))};
    }
    std::vector<std::string> servers = StaticDNS(a->InterfaceGuid, false);
    if (servers.empty()) {
      auto dhcp =
          M().Value(fmt::format("{}\\{}", TcpipInterfaces, a->InterfaceGuid), "DhcpNameServer");
      if (dhcp && std::holds_alternative<std::string>(*dhcp)) {
        for (std::string& s : base::Split(std::get<std::string>(*dhcp), ' ')) {
          if (!s.empty()) {
            servers.push_back(std::move(s));
          }
        }
      }
    }
    if (a->IPv6) {
      auto v6 = StaticDNS(a->InterfaceGuid, true);
      servers.insert(servers.end(), v6.begin(), v6.end());
    }
    return os::Exit{0, fmt::format("{}\r\n", fmt::join(servers, ","))};
  });

  // Set-DnsClientServerAddress statements.
  AddScriptForm([this, findAdapter, noAdapter](std::string_view script) -> std::optional<os::Exit> {
    auto items = parseSetScript(script);
    if (!items) {
      return std::nullopt;
    }
    const auto apply = [&](const SetStmt& s) -> std::optional<std::string> {
      auto a = findAdapter(s.Alias);
      if (!a) {
        return noAdapter(s.Alias);
      }
      if (dnsFails(s.Alias)) {
        return std::string("Access is denied.");
      }
      if (!s.Servers) {
        SetStaticDNS(a->InterfaceGuid, false, {});
        SetStaticDNS(a->InterfaceGuid, true, {});
        return std::nullopt;
      }
      std::vector<std::string> v4, v6;
      for (const std::string& addr : *s.Servers) {
        boost::system::error_code ec;
        const auto ip = boost::asio::ip::make_address(addr, ec);
        if (ec) {
          return fmt::format("The parameter is incorrect: '{}'.", addr);
        }
        (ip.is_v4() ? v4 : v6).push_back(ip.to_string());
      }
      if (!v6.empty() && !a->IPv6) {
        return std::string("The requested operation is not supported on this interface.");
      }
      if (!v4.empty()) {
        SetStaticDNS(a->InterfaceGuid, false, v4);
      }
      if (!v6.empty()) {
        SetStaticDNS(a->InterfaceGuid, true, v6);
      }
      return std::nullopt;
    };
    std::string out;
    for (const Item& item : *items) {
      for (const SetStmt& s : item.Stmts) {
        auto err = apply(s);
        if (!err) {
          continue;
        }
        if (!item.Try) {  // a terminating error ends the script
          out += fmt::format("Set-DnsClientServerAddress : {}\r\nAt line:1 char:1\r\n", *err);
          return os::Exit{1, out};
        }
        if (item.Prefix) {
          out += *item.Prefix + *err + "\r\n";
        }
        break;
      }
    }
    return os::Exit{0, out};
  });
}

}  // namespace hushgate::fakewin
