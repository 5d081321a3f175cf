#include "ui/native_bridge.h"

#include <array>
#include <charconv>

#include "ui/page.h"

namespace hushgate::ui {
namespace {

using json = nlohmann::json;

// The page's inline script and styles are its own; nothing else is loaded, framed or fetched.
constexpr std::string_view csp =
    "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'none'; img-src data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// Request ids stay exact in a JavaScript number.
constexpr std::int64_t maxId = (std::int64_t{1} << 53) - 1;
constexpr std::size_t maxURL = 2048;
// The oldest runtime whose interfaces the shell uses, as the runtime's own loader demands.
constexpr std::array<unsigned, 4> minRuntime = {86, 0, 616, 0};

NativeResponse fixedAnswer(int status, std::string_view reason, std::string_view body) {
  NativeResponse r;
  r.Status = status;
  r.Reason = std::string(reason);
  r.Headers = "Content-Type: text/plain; charset=utf-8\r\nCache-Control: no-store";
  r.Body = body;
  return r;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != prefix[i]) {
      return false;
    }
  }
  return true;
}

// The runtime version "a.b.c.d" of a folder name.
bool parseVersion(std::string_view s, std::array<unsigned, 4>& out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t dot = s.find('.');
    const std::string_view part = i + 1 < out.size() ? s.substr(0, dot) : s;
    if (part.empty() || (i + 1 < out.size()) == (dot == std::string_view::npos)) {
      return false;
    }
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
    if (ec != std::errc() || end != part.data() + part.size()) {
      return false;
    }
    if (i + 1 < out.size()) {
      s.remove_prefix(dot + 1);
    }
  }
  return true;
}

// The page's side of the bridge, whatever carries its messages: `channel` is what the shell's
// web view offers, {post(message), listen(onReply)}, or nothing where it offers none.
constexpr std::string_view scriptCore = R"js(function (channel) {
  'use strict';
  if (!channel || window.hushgateNative) return;
  const pending = new Map();
  let next = 1;
  const post = channel.post;
  channel.listen((m) => {
    if (!m || typeof m.id !== 'number' || !pending.has(m.id)) return;
    const p = pending.get(m.id);
    pending.delete(m.id);
    if (m.ok) p.resolve(m.result); else p.reject(String(m.error || ''));
  });
  const native = Object.freeze({
    call: (op, args) => new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      post({ kind: 'call', id, op: String(op), args: Array.isArray(args) ? args : [] });
    }),
    quit: () => post({ kind: 'quit' }),
    minimise: () => post({ kind: 'minimise' }),
    openURL: (u) => post({ kind: 'open', url: String(u) }),
  });
  Object.defineProperty(window, 'hushgateNative', { value: native });
  // The page marks its title bar with app-region: drag and its buttons with no-drag; the
  // nearest marked element decides. Web views without app-region (WebKitGTK) go by the
  // data-drag-region attribute, less the controls inside it.
  const controls = 'button, input, select, textarea, a, label';
  const region = (el) => {
    for (; el && el.nodeType === 1; el = el.parentElement) {
      if (el.matches(controls)) return 'no-drag';
      const s = getComputedStyle(el);
      const r = s.getPropertyValue('app-region') || s.getPropertyValue('-webkit-app-region');
      if (r === 'drag' || r === 'no-drag') return r;
      if (el.hasAttribute('data-drag-region')) return 'drag';
    }
    return '';
  };
  window.addEventListener('mousedown', (e) => {
    if (e.button === 0 && e.detail === 1 && region(e.target) === 'drag') {
      e.preventDefault();
      post({ kind: 'drag' });
    }
  }, true);
  document.addEventListener('DOMContentLoaded', () => post({ kind: 'ready' }), { once: true });
})js";

// WebView2's channel: messages as JSON values both ways.
constexpr std::string_view webview2Channel = R"js((() => {
  const wv = window.chrome && window.chrome.webview;
  return wv && {
    post: (m) => wv.postMessage(m),
    listen: (f) => wv.addEventListener('message', (e) => f(e.data)),
  };
})())js";

}  // namespace

bool IsNativeOrigin(std::string_view url, std::string_view origin) {
  if (!url.starts_with(origin)) {
    return false;
  }
  url.remove_prefix(origin.size());
  return url.empty() || url.front() == '/' || url.front() == '?' || url.front() == '#';
}

NativeResponse ServeNative(std::string_view method, std::string_view url, std::string_view origin) {
  if (method != "GET" && method != "HEAD") {
    return fixedAnswer(405, "Method Not Allowed", "method not allowed\n");
  }
  if (!IsNativeOrigin(url, origin)) {
    return fixedAnswer(403, "Forbidden", "forbidden\n");
  }
  std::string_view path = url.substr(origin.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) {
    path = "/";
  }
  const PageFile* f = FindPageFile(path);
  if (f == nullptr) {
    return fixedAnswer(404, "Not Found", "not found\n");
  }
  NativeResponse r;
  r.Status = 200;
  r.Reason = "OK";
  r.Headers = "Content-Type: " + std::string(f->Type) +
              "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff"
              "\r\nContent-Security-Policy: " +
              std::string(csp) + "\r\nReferrer-Policy: no-referrer";
  r.Body = method == "HEAD" ? std::string_view() : f->Bytes;
  return r;
}

base::Result<NativeMessage> ParseNativeMessage(std::string_view text) {
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("kind") || !j["kind"].is_string()) {
    return base::Fail(ErrBadMessage);
  }
  const std::string& kind = j["kind"].get_ref<const std::string&>();
  NativeMessage m;
  if (kind == "quit") {
    m.Kind = NativeKind::Quit;
  } else if (kind == "minimise") {
    m.Kind = NativeKind::Minimise;
  } else if (kind == "drag") {
    m.Kind = NativeKind::Drag;
  } else if (kind == "ready") {
    m.Kind = NativeKind::Ready;
  } else if (kind == "open") {
    if (!j.contains("url") || !j["url"].is_string()) {
      return base::Fail(ErrBadMessage);
    }
    m.Kind = NativeKind::Open;
    m.URL = j["url"].get<std::string>();
  } else if (kind == "call") {
    if (!j.contains("id") || !j["id"].is_number_integer() || !j.contains("op") ||
        !j["op"].is_string()) {
      return base::Fail(ErrBadMessage);
    }
    const json& id = j["id"];
    const bool inRange = id.is_number_unsigned() ? id.get<std::uint64_t>() <= maxId
                                                 : id.get<std::int64_t>() <= maxId;
    if (!inRange || id.get<std::int64_t>() < 1) {
      return base::Fail(ErrBadMessage);
    }
    m.Kind = NativeKind::Call;
    m.Id = id.get<std::int64_t>();
    m.Op = j["op"].get<std::string>();
    m.Args = json::array();
    if (j.contains("args") && !j["args"].is_null()) {
      if (!j["args"].is_array()) {
        return base::Fail(ErrBadMessage);
      }
      m.Args = j["args"];
    }
  } else {
    return base::Fail(ErrBadMessage);
  }
  return m;
}

std::string NativeReply(std::int64_t id, const base::Result<nlohmann::ordered_json>& out) {
  nlohmann::ordered_json j;
  j["id"] = id;
  if (out) {
    j["ok"] = true;
    j["result"] = *out;
  } else {
    j["ok"] = false;
    j["error"] = out.error().Text();
  }
  // Text from outside (a service's error answer) may hold bytes that are not UTF-8.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool AllowedExternalURL(std::string_view url) {
  if (url.size() > maxURL) {
    return false;
  }
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '\\') {
      return false;
    }
  }
  std::string_view rest;
  if (startsWithNoCase(url, "https://")) {
    rest = url.substr(8);
  } else if (startsWithNoCase(url, "http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::string_view host = authority.substr(authority.rfind('@') + 1);
  return !host.empty() && host.front() != ':';
}

base::Result<std::string> RuntimeClientLibrary(std::string_view value, std::string_view arch) {
  while (!value.empty() && (value.back() == '\\' || value.back() == ' ' || value.back() == '\t' ||
                            value.back() == '\0')) {
    value.remove_suffix(1);
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  const bool drive =
      value.size() > 3 &&
      ((value[0] >= 'A' && value[0] <= 'Z') || (value[0] >= 'a' && value[0] <= 'z')) &&
      value[1] == ':' && value[2] == '\\';
  const bool share = value.size() > 2 && value.starts_with("\\\\");
  if (!drive && !share) {
    return base::Fail(ErrNoRuntimeFolder);
  }
  std::array<unsigned, 4> version{};
  if (!parseVersion(value.substr(value.rfind('\\') + 1), version) || version < minRuntime) {
    return base::Fail(ErrNoRuntimeFolder);
  }
  return std::string(value) + "\\EBWebView\\" + std::string(arch) + "\\EmbeddedBrowserWebView.dll";
}

std::string NativeScriptFor(std::string_view channel) {
  return "(" + std::string(scriptCore) + ")(" + std::string(channel) + ");\n";
}

std::string_view NativeScript() {
  static const std::string script = NativeScriptFor(webview2Channel);
  return script;
}

}  // namespace hushgate::ui
