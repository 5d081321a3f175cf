#include "cmd/hushgate-ui/gtk_bridge.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace hushgate::ui {
namespace {

using json = nlohmann::json;

constexpr std::size_t maxURL = 2048;

// Requests wait in `pending` by id until the shell settles them. The page cannot be framed
// or navigated away (the shell refuses), so only the page itself posts here.
constexpr std::string_view bridgeScript = R"js((function () {
  'use strict';
  if (window.hushgateNative || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.hushgate) return;
  const handler = window.webkit.messageHandlers.hushgate;
  const post = (m) => handler.postMessage(JSON.stringify(m));
  const pending = new Map();
  let next = 1;
  window.hushgateNative = Object.freeze({
    call: (op, args) => new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      post({ kind: 'call', id, op: String(op), args: Array.isArray(args) ? args : [] });
    }),
    quit: () => post({ kind: 'quit' }),
    minimise: () => post({ kind: 'minimise' }),
    openURL: (u) => post({ kind: 'openURL', url: String(u) }),
    __settle: (r) => {
      const p = pending.get(r.id);
      if (!p) return;
      pending.delete(r.id);
      if (r.ok) p.resolve(r.result); else p.reject(String(r.error));
    },
  });
  // The drag region is what the page's styles mark with app-region: drag, less what they mark
  // no-drag and the controls inside it.
  const region = (el) => {
    for (; el && el.nodeType === 1; el = el.parentElement) {
      if (el.matches('button, input, select, textarea, a, label')) return false;
      const s = getComputedStyle(el);
      const v = s.getPropertyValue('-webkit-app-region') || s.getPropertyValue('app-region');
      if (v === 'no-drag') return false;
      if (v === 'drag') return true;
      if (el.matches('[data-drag-region]')) return true;
    }
    return false;
  };
  window.addEventListener('mousedown', (e) => {
    if (e.button === 0 && e.detail === 1 && region(e.target)) {
      e.preventDefault();
      post({ kind: 'drag' });
    }
  }, true);
  document.addEventListener('DOMContentLoaded', () => post({ kind: 'ready' }));
})();
)js";

bool hasPrefixNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// The path of `uri` on the page's origin ("/" for "hushgate://app/?x"), or none.
std::optional<std::string_view> pagePath(std::string_view uri) {
  if (!uri.starts_with(PageOrigin)) {
    return std::nullopt;
  }
  std::string_view rest = uri.substr(PageOrigin.size());
  if (!rest.starts_with('/')) {
    return std::nullopt;  // "hushgate://app.evil/", "hushgate://app:1/"
  }
  return rest.substr(0, rest.find_first_of("?#"));
}

}  // namespace

base::Result<BridgeMessage> ParseBridgeMessage(std::string_view text) {
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("kind") || !j["kind"].is_string()) {
    return base::Fail(ErrBadMessage);
  }
  const std::string& kind = j["kind"].get_ref<const std::string&>();
  BridgeMessage m;
  if (kind == "call") {
    m.Type = BridgeMessage::Kind::Call;
    if (!j.contains("id") || !j["id"].is_number_integer() || !j.contains("op") ||
        !j["op"].is_string()) {
      return base::Fail(ErrBadMessage);
    }
    m.Id = j["id"].get<std::int64_t>();
    m.Op = j["op"].get<std::string>();
    if (j.contains("args")) {
      if (!j["args"].is_array()) {
        return base::Fail(ErrBadMessage);
      }
      m.Args = j["args"];
    }
  } else if (kind == "openURL") {
    m.Type = BridgeMessage::Kind::OpenURL;
    if (!j.contains("url") || !j["url"].is_string()) {
      return base::Fail(ErrBadMessage);
    }
    m.URL = j["url"].get<std::string>();
  } else if (kind == "quit") {
    m.Type = BridgeMessage::Kind::Quit;
  } else if (kind == "minimise") {
    m.Type = BridgeMessage::Kind::Minimise;
  } else if (kind == "drag") {
    m.Type = BridgeMessage::Kind::Drag;
  } else if (kind == "ready") {
    m.Type = BridgeMessage::Kind::Ready;
  } else {
    return base::Fail(ErrBadMessage);
  }
  return m;
}

std::string SettleScript(std::int64_t id, const base::Result<nlohmann::ordered_json>& result) {
  nlohmann::ordered_json r;
  r["id"] = id;
  r["ok"] = result.has_value();
  if (result) {
    r["result"] = *result;
  } else {
    r["error"] = result.error().Text();
  }
  // ASCII only, with bad UTF-8 replaced: JSON text that is also a valid script literal.
  return "window.hushgateNative.__settle(" +
         r.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + ");";
}

std::string_view BridgeScript() {
  return bridgeScript;
}

const PageFile* PageFileForURI(std::string_view uri) {
  const auto path = pagePath(uri);
  return path ? FindPageFile(*path) : nullptr;
}

bool OnPage(std::string_view uri) {
  return PageFileForURI(uri) != nullptr;
}

std::string_view MediaType(const PageFile& f) {
  std::string_view t = f.Type.substr(0, f.Type.find(';'));
  while (!t.empty() && t.back() == ' ') {
    t.remove_suffix(1);
  }
  return t;
}

bool BrowserURLAllowed(std::string_view url) {
  if (url.size() > maxURL) {
    return false;
  }
  std::string_view rest;
  if (hasPrefixNoCase(url, "https://")) {
    rest = url.substr(8);
  } else if (hasPrefixNoCase(url, "http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '\\') {
      return false;
    }
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The host: after any user part, before any port.
  std::string_view host = authority.substr(authority.rfind('@') + 1);
  if (!host.starts_with('[')) {
    host = host.substr(0, host.find(':'));
  }
  return !host.empty();
}

}  // namespace hushgate::ui
