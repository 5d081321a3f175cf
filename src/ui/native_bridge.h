// What the native web view shell decides without the web view: the page's messages and the
// answers they get, the page files as responses of the shell's fixed origin, which addresses
// may open in the default browser, and where the installed web view runtime lives. Portable,
// so that it is tested on every platform; the Windows shell (shell_webview2.cc) only carries
// these values across COM.
//
// The page reaches the shell through a script the shell adds to every document
// (NativeScript, or NativeScriptFor another web view's channel): it defines window.hushgateNative
// and posts JSON messages
//   {"kind":"call","id":N,"op":"Status","args":[...]}   -> {"id":N,"ok":true,"result":...}
//                                                         or {"id":N,"ok":false,"error":"..."}
//   {"kind":"quit"} {"kind":"minimise"} {"kind":"drag"} {"kind":"ready"}
//   {"kind":"open","url":"https://..."}
//
// Pure functions over constant data; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace hushgate::ui {

// The origin the page is served from. Nothing is fetched from the network for it: every
// request to it is answered from the page files inside the program.
inline constexpr std::string_view NativeOrigin = "https://hushgate-window.example";
// The address the web view opens first.
inline constexpr std::string_view NativeStartURL = "https://hushgate-window.example/index.html";

inline constexpr base::Fixed ErrBadMessage{"window bridge: malformed page message"};
inline constexpr base::Fixed ErrNoRuntimeFolder{
    "window bridge: the web view runtime's registry entry names no usable folder"};

// Whether `url` is on `origin` (the origin itself, or followed by a path, query or fragment).
// "https://hushgate-window.example.other.test/" is not on NativeOrigin.
[[nodiscard]] bool IsNativeOrigin(std::string_view url, std::string_view origin = NativeOrigin);

// The answer to a request of the web view for `url` with `method`, the page files being served
// on `origin` (a shell with its own scheme passes its own).
struct NativeResponse {
  int Status = 200;
  std::string Reason;
  // "Name: value" lines joined by "\r\n", as the web view takes them.
  std::string Headers;
  std::string_view Body;  // page file bytes (static) or a fixed text
};
[[nodiscard]] NativeResponse ServeNative(std::string_view method, std::string_view url,
                                         std::string_view origin = NativeOrigin);

enum class NativeKind { Call, Quit, Minimise, Drag, Ready, Open };

struct NativeMessage {
  NativeKind Kind = NativeKind::Call;
  std::int64_t Id = 0;  // Call: the page's request id (a positive whole number)
  std::string Op;       // Call
  nlohmann::json Args;  // Call: a JSON array (empty when the page sent none)
  std::string URL;      // Open
};
// The page's message (its JSON text), or ErrBadMessage.
[[nodiscard]] base::Result<NativeMessage> ParseNativeMessage(std::string_view json);

// The JSON text that answers call `id` with `out` (its result, or its error's text).
[[nodiscard]] std::string NativeReply(std::int64_t id,
                                      const base::Result<nlohmann::ordered_json>& out);

// Whether the page may open `url` in the default browser: an absolute http or https address
// with a host, no white space or control characters, at most 2048 bytes.
[[nodiscard]] bool AllowedExternalURL(std::string_view url);

// The runtime's client library for the folder `value` read from the runtime's EdgeUpdate
// registration (an absolute folder whose last part is the runtime version, at least
// 86.0.616.0), for the processor folder `arch` ("x64"):
// "<folder>\EBWebView\<arch>\EmbeddedBrowserWebView.dll". ErrNoRuntimeFolder otherwise.
[[nodiscard]] base::Result<std::string> RuntimeClientLibrary(std::string_view value,
                                                             std::string_view arch);

// The script the Windows shell adds to every document: the page's window.hushgateNative over
// WebView2's chrome.webview messages.
[[nodiscard]] std::string_view NativeScript();
// The same window.hushgateNative over another web view's channel: `channel` is a script
// expression that yields {post(message), listen(onReply)}, or a false value where the web view
// offers none (then the script does nothing). onReply takes the reply as a value.
[[nodiscard]] std::string NativeScriptFor(std::string_view channel);

}  // namespace hushgate::ui
