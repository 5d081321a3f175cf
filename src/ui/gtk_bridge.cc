#include "ui/gtk_bridge.h"

#include <nlohmann/json.hpp>

#include "ui/native_bridge.h"

namespace hushgate::ui {
namespace {

// WebKit's channel: the page posts JSON texts to the shell's message handler; the shell hands
// replies back through a function only this script defines (ReplyScript calls it).
constexpr std::string_view webkitChannel = R"js((() => {
  const h = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.hushgate;
  return h && {
    post: (m) => h.postMessage(JSON.stringify(m)),
    listen: (f) => Object.defineProperty(window, '__hushgateReply', {
      value: (text) => f(JSON.parse(text)),
    }),
  };
})())js";

}  // namespace

std::string_view BridgeScript() {
  static const std::string script = NativeScriptFor(webkitChannel);
  return script;
}

std::string ReplyScript(std::string_view reply) {
  // The reply as a JSON string: ASCII only, bad UTF-8 replaced, and a valid script literal.
  return "window.__hushgateReply(" +
         nlohmann::json(std::string(reply))
             .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) +
         ");";
}

bool OnPage(std::string_view uri) {
  return ServeNative("GET", uri, PageOrigin).Status == 200;
}

std::vector<std::pair<std::string, std::string>> HeaderLines(std::string_view headers) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!headers.empty()) {
    const std::size_t end = headers.find("\r\n");
    std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    out.emplace_back(line.substr(0, colon), value);
  }
  return out;
}

std::string_view MediaType(std::string_view contentType) {
  std::string_view t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) {
    t.remove_suffix(1);
  }
  return t;
}

}  // namespace hushgate::ui
