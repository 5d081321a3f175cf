// The bridge protocol of a native window shell, apart from any web view: what the page posts,
// the script that settles its calls, the page's own address space, and which addresses it may
// hand to the user's browser. The shell only moves texts between these and its web view.
//
// The page side is the script BridgeScript(), injected before the page's own scripts (it
// posts through WebKit's window.webkit.messageHandlers). It defines window.hushgateNative
// (call, quit, minimise, openURL) and posts each request as the JSON text of an object with a
// "kind":
//   {"kind":"call","id":N,"op":"Status","args":[...]}   answered by SettleScript(N, result)
//   {"kind":"quit"}, {"kind":"minimise"}, {"kind":"openURL","url":"https://..."}
//   {"kind":"drag"}    a press of the main button in the page's drag region
//   {"kind":"ready"}   the page's document is ready (DOMContentLoaded)
//
// Pure functions over constant data; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "cmd/hushgate-ui/native_bridge.h"
#include "cmd/hushgate-ui/page.h"

namespace hushgate::ui {

// The page is served under this scheme and host ("hushgate://app/"), never from a file or
// the network.
inline constexpr std::string_view PageScheme = "hushgate";
inline constexpr std::string_view PageOrigin = "hushgate://app";
inline constexpr std::string_view PageURL = "hushgate://app/";
// The name under which the page posts its messages to the shell.
inline constexpr std::string_view BridgeHandler = "hushgate";
// The page's inline script and styles are its own; nothing else is loaded, fetched or framed.
inline constexpr std::string_view PagePolicy =
    "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data:; connect-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

struct BridgeMessage {
  enum class Kind { Call, Quit, Minimise, OpenURL, Drag, Ready };
  Kind Type = Kind::Ready;
  std::int64_t Id = 0;                            // Call: the page's request id
  std::string Op;                                 // Call: the operation
  nlohmann::json Args = nlohmann::json::array();  // Call: its arguments
  std::string URL;                                // OpenURL
};

// The message the page posted; ErrBadMessage for anything else.
[[nodiscard]] base::Result<BridgeMessage> ParseBridgeMessage(std::string_view text);

// The script that settles the page's call `id`: resolved with the result, or rejected with
// the error's text. Pure ASCII, safe to evaluate whatever the texts hold.
[[nodiscard]] std::string SettleScript(std::int64_t id,
                                       const base::Result<nlohmann::ordered_json>& result);

// The script injected into the page at document start.
[[nodiscard]] std::string_view BridgeScript();

// The page file that `uri` names ("hushgate://app/", "hushgate://app/i18n.js?x"), or null for
// any other address.
[[nodiscard]] const PageFile* PageFileForURI(std::string_view uri);
// Whether a navigation to `uri` stays on the page (anything else must not load in the window).
[[nodiscard]] bool OnPage(std::string_view uri);
// The media type of a page file without its parameters ("text/html").
[[nodiscard]] std::string_view MediaType(const PageFile& f);

// Whether the page may have `url` opened in the user's browser: an absolute http or https
// address with a host, without white space or control characters, at most 2048 bytes.
[[nodiscard]] bool BrowserURLAllowed(std::string_view url);

}  // namespace hushgate::ui
