// The page a browser gets for a blocked site: the DNS filter answers blocked names with a
// loopback address, so the browser's plain-HTTP request lands here. Every path and method
// gets the same small page with status 403, in the browser's language where a text exists.
//
// Stateless; the handler may serve any number of requests at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "http/server.h"

namespace hushgate::blockpage {

// One language's texts of the page.
struct Text {
  std::string_view Title;
  std::string_view Heading;
  std::string_view Before;  // before the blocked host name
  std::string_view After;   // after the blocked host name
  std::string_view Note;
};

// The language tag and texts for an Accept-Language value: the first listed language (order
// alone decides, quality values are ignored) with a text, by full tag or primary subtag;
// English when none has one.
[[nodiscard]] std::pair<std::string_view, const Text*> Pick(std::string_view acceptLanguage);

// The page for `host`, every value HTML-escaped.
[[nodiscard]] std::string Render(std::string_view lang, std::string_view host, const Text& text);

// The host part of a Host header value ("name:port" or "[v6]:port"), else the whole value.
[[nodiscard]] std::string_view HostOnly(std::string_view hostHeader);

// Called with the host of every request, if given.
using HitFunc = std::function<void(std::string_view host)>;

// The answer to any request, whatever its path and method: the page, with status 403.
[[nodiscard]] http::Response Answer(const http::Request& req, const HitFunc& onHit = {});

// Routes every request to Answer on the server's own thread (rendering takes microseconds).
[[nodiscard]] http::Router Router(HitFunc onHit = {});

// The page's server limits: no request body, and every refusal (a head too large or too slow,
// a body, too many connections) answered with the page itself, closing the connection. A
// request refused for its body (a form posted to a blocked site) gets the page with its host.
[[nodiscard]] http::Limits Limits();

}  // namespace hushgate::blockpage
