// What only the Linux shell (shell_gtk.cc, WebKitGTK) adds to the bridge of native_bridge.h:
// the page's own scheme, the script over WebKit's script message handlers, the script that
// hands a call's reply to the page, and the scheme's answers in WebKit's terms. Messages,
// replies, page files and browser addresses are native_bridge.h's, the same as on Windows.
//
// The page posts the JSON text of each message through window.webkit.messageHandlers.hushgate;
// the shell answers a call by evaluating ReplyScript(NativeReply(...)).
//
// Pure functions over constant data; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hushgate::ui {

// The page is served under this scheme and host ("hushgate://app/"), never from a file or
// the network.
inline constexpr std::string_view PageScheme = "hushgate";
inline constexpr std::string_view PageOrigin = "hushgate://app";
inline constexpr std::string_view PageURL = "hushgate://app/";
// The name under which the page posts its messages to the shell.
inline constexpr std::string_view BridgeHandler = "hushgate";

// The script injected into the page at document start: NativeScriptFor WebKit's channel.
[[nodiscard]] std::string_view BridgeScript();

// The script that hands `reply` (NativeReply's JSON text) to the page's bridge. Pure ASCII,
// safe to evaluate whatever the reply holds.
[[nodiscard]] std::string ReplyScript(std::string_view reply);

// Whether a navigation to `uri` stays on the page (anything else must not load in the window).
[[nodiscard]] bool OnPage(std::string_view uri);

// The "Name: value" lines of a NativeResponse's headers, split at the first colon, the
// value's leading blanks dropped.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> HeaderLines(
    std::string_view headers);

// The media type of a Content-Type value without its parameters ("text/html").
[[nodiscard]] std::string_view MediaType(std::string_view contentType);

}  // namespace hushgate::ui
