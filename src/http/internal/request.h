// How a connection turns bytes into a Request, shared with the in-memory fuzz target of the
// request path.
#pragma once

#include <cstddef>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/server.h"

namespace hushgate::http::internal {

using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Bounds `p` as every connection does: a head of at most MaxHead bytes and a body of at most
// `maxBody`.
void Bound(Parser& p, std::size_t maxBody);

// The handlers' view of a whole parsed request; the body is moved out of `msg`.
[[nodiscard]] Request ToRequest(Parser::value_type& msg);

}  // namespace hushgate::http::internal
