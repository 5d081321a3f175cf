#include "blockpage/blockpage.h"

#include <array>

#include "base/strings.h"

namespace hushgate::blockpage {
namespace {

struct Language {
  std::string_view tag;
  Text text;
};

// Further languages are further entries.
constexpr std::array<Language, 1> texts = {{
    {"en",
     {"Blocked", "Blocked", "", " is on your block list.",
      "You chose this. Take a breath, then go do something else."}},
}};

constexpr std::string_view page =
    "<!doctype html>\n"
    "<html lang=\"%LANG%\"><head><meta charset=\"utf-8\"><title>%TITLE%</title>"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
    "<style>html,body{height:100%;margin:0;background:#0b0b0c;color:#e8e8ea;"
    "font:16px system-ui,sans-serif}main{height:100%;display:flex;flex-direction:column;"
    "align-items:center;justify-content:center;text-align:center;padding:0 24px}"
    "h1{font-weight:600;margin:0 0 8px}p{margin:4px 0;color:#9a9aa2}code{color:#e8e8ea}"
    "</style></head>\n"
    "<body><main><h1>%HEADING%</h1><p>%BEFORE%<code>%HOST%</code>%AFTER%</p>"
    "<p>%NOTE%</p></main></body></html>\n";

const Language* find(std::string_view tag) {
  for (const Language& l : texts) {
    if (l.tag == tag) {
      return &l;
    }
  }
  return nullptr;
}

void escapeInto(std::string& out, std::string_view s) {
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

std::pair<std::string_view, const Text*> Pick(std::string_view acceptLanguage) {
  for (const std::string& part : base::Split(acceptLanguage, ',')) {
    const std::string tag =
        base::ToLowerASCII(base::TrimSpace(std::string_view(part).substr(0, part.find(';'))));
    if (tag.empty() || tag == "*") {
      continue;
    }
    const Language* lang = find(tag);
    if (lang == nullptr) {
      lang = find(std::string_view(tag).substr(0, tag.find('-')));
    }
    if (lang != nullptr) {
      return {lang->tag, &lang->text};
    }
  }
  return {texts[0].tag, &texts[0].text};
}

std::string Render(std::string_view lang, std::string_view host, const Text& text) {
  const std::pair<std::string_view, std::string_view> values[] = {
      {"%LANG%", lang},          {"%TITLE%", text.Title}, {"%HEADING%", text.Heading},
      {"%BEFORE%", text.Before}, {"%HOST%", host},        {"%AFTER%", text.After},
      {"%NOTE%", text.Note},
  };
  std::string out;
  out.reserve(page.size() + host.size() * 2 + 256);
  std::string_view rest = page;
  while (!rest.empty()) {
    const auto pct = rest.find('%');
    out.append(rest.substr(0, pct));
    if (pct == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(pct);
    bool replaced = false;
    for (const auto& [key, value] : values) {
      if (rest.starts_with(key)) {
        escapeInto(out, value);
        rest.remove_prefix(key.size());
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out += '%';
      rest.remove_prefix(1);
    }
  }
  return out;
}

std::string_view HostOnly(std::string_view h) {
  if (h.starts_with('[')) {
    const auto close = h.find(']');
    if (close != std::string_view::npos && close + 1 < h.size() && h[close + 1] == ':' &&
        h.find(':', close + 2) == std::string_view::npos) {
      return h.substr(1, close - 1);
    }
    return h;
  }
  const auto colon = h.find(':');
  if (colon == std::string_view::npos || h.find(':', colon + 1) != std::string_view::npos) {
    return h;  // no port, or a bare IPv6 address
  }
  return h.substr(0, colon);
}

http::Response Answer(const http::Request& req, const HitFunc& onHit) {
  const std::string_view host = HostOnly(req.Field("Host"));
  if (onHit) {
    onHit(host);
  }
  const auto [lang, text] = Pick(req.Field("Accept-Language"));
  return http::Response{
      .Status = 403,
      .ContentType = "text/html; charset=utf-8",
      .Fields = {{"Cache-Control", "no-store"}, {"Content-Language", std::string(lang)}},
      .Body = Render(lang, host, *text),
      .Close = false,
  };
}

http::Router Router(HitFunc onHit) {
  return [onHit = std::move(onHit)](const http::Request&) {
    return http::Plan{.Run = [&onHit](const http::Request& req) { return Answer(req, onHit); }};
  };
}

http::Limits Limits() {
  http::Limits l;
  l.MaxBody = 0;
  l.Refuse = [](int, std::string_view) {
    // The request could not be read, so the page names no host.
    http::Response res = Answer(http::Request{});
    res.Close = true;
    return res;
  };
  // A form sent to a blocked site (a body, which the page never reads) still names the site.
  l.RefuseRead = [](const http::Request& head, int, std::string_view) {
    http::Response res = Answer(head);
    res.Close = true;
    return res;
  };
  return l;
}

}  // namespace hushgate::blockpage
