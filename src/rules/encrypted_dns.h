// Public DNS-over-HTTPS and DNS-over-TLS services by name. A browser, tool or extension that
// brings its own encrypted DNS looks its server up by name first; the filter answers these
// names as it answers list entries, so that such a client finds no server and falls back to
// the system's DNS. The firewall's address rules cover the same services by address.
//
// Constant tables; every function is pure, safe on any number of threads, and allocates
// nothing.
#pragma once

#include <array>
#include <string_view>

#include "blocklist/matcher.h"
#include "blocklist/name.h"

namespace hushgate::rules {

// Each entry blocks itself and every name under it. A whole domain stands where it serves
// nothing but the DNS service (its web pages only sell or configure that service); a host
// name where the domain has other uses. Where each name comes from (reviewed against the
// providers' own set-up pages and the resolver lists built into the major browsers):
inline constexpr std::array<std::string_view, 23> EncryptedDNSNames = {
    // Cloudflare's 1.1.1.1 set-up page: DoH at cloudflare-dns.com (and its security., family.,
    // mozilla., chrome. hosts), DoT at one.one.one.one.
    "cloudflare-dns.com",
    "one.one.one.one",
    // Google Public DNS, DoH and DoT pages: dns.google; its JSON API at dns.google.com.
    "dns.google",
    "dns.google.com",
    // Quad9's service addresses page: dns.quad9.net, dns9 to dns12.quad9.net.
    "quad9.net",
    // NextDNS set-up page: dns.nextdns.io and per-profile hosts under it.
    "nextdns.io",
    // OpenDNS (Cisco) DoH page: doh.opendns.com, doh.familyshield.opendns.com.
    "doh.opendns.com",
    "doh.familyshield.opendns.com",
    // AdGuard DNS known-servers page: the adguard-dns.com hosts, and the older dns.,
    // dns-family. and dns-unfiltered.adguard.com.
    "adguard-dns.com",
    "dns.adguard.com",
    "dns-family.adguard.com",
    "dns-unfiltered.adguard.com",
    // CleanBrowsing set-up page: doh.cleanbrowsing.org and the *-filter-dns.cleanbrowsing.org
    // DoT hosts.
    "cleanbrowsing.org",
    // Mullvad DNS page: dns.mullvad.net and its adblock., base., extended. hosts; the older
    // doh.mullvad.net.
    "dns.mullvad.net",
    "doh.mullvad.net",
    // Control D free DNS page: freedns.controld.com, dns.controld.com.
    "controld.com",
    // Comcast's resolver in Firefox's trusted-resolver list: doh.xfinity.com.
    "doh.xfinity.com",
    // CIRA Canadian Shield page: private., protected., family.canadianshield.cira.ca.
    "canadianshield.cira.ca",
    // Chromium's built-in DoH provider list: doh.dns.sb, dns.alidns.com, doh.pub (DoT dot.pub
    // beside it), doh.360.cn.
    "dns.sb",
    "alidns.com",
    "doh.pub",
    "dot.pub",
    "doh.360.cn",
};

// The entry of EncryptedDNSNames that `name` (normalized, with its suffixes) is or lies
// under, as a blocked verdict; not blocked when there is none.
[[nodiscard]] blocklist::Verdict EncryptedDNS(const blocklist::Suffixes& name);

}  // namespace hushgate::rules
