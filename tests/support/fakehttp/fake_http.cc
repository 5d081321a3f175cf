/*
 * Answers requests from a map keyed by exact method and URL, with one mutex guarding the map, the
 * forced failure and the request log.
 */
#include "fakehttp/fake_http.h"

namespace hushgate::fakehttp {

void FakeHttpClient::Respond(std::string method, std::string url, os::HttpResponse response) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(url)}] = std::move(response);
}

void FakeHttpClient::FailWith(base::Error err) {
  std::lock_guard lock(mu_);
  failure_ = std::move(err);
}

void FakeHttpClient::Heal() {
  std::lock_guard lock(mu_);
  failure_.reset();
}

std::vector<os::HttpRequest> FakeHttpClient::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

base::Result<os::HttpResponse> FakeHttpClient::Do(const os::HttpRequest& request,
                                                  std::stop_token stop) const {
  std::lock_guard lock(mu_);
  // Logged before any early return, so cancelled and failed requests appear in Requests too.
  requests_.push_back(request);
  // A requested stop wins over the forced failure, which wins over the table.
  if (stop.stop_requested()) {
    return base::Fail(os::ErrHttpCancelled);
  }
  if (failure_) {
    return base::Fail(*failure_);
  }
  const auto it = routes_.find({request.Method, request.URL});
  if (it == routes_.end()) {
    os::HttpResponse notFound;
    notFound.Status = 404;
    return notFound;
  }
  return it->second;
}

}  // namespace hushgate::fakehttp
