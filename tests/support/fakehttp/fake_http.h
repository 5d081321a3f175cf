// An in-memory HttpClient for tests: answers from a table of responses by method and address,
// records every request, and fails on cue with a chosen error.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/http_client.h"

namespace hushgate::fakehttp {

class FakeHttpClient final : public os::HttpClient {
 public:
  // The answer to `method` `url` from now on.
  void Respond(std::string method, std::string url, os::HttpResponse response);
  // The error of every request from now on (until Heal), whatever the address.
  void FailWith(base::Error err);
  void Heal();

  // The requests asked so far, in order.
  std::vector<os::HttpRequest> Requests() const;

  // Unknown addresses answer 404 with an empty body; a stop already requested gives
  // ErrHttpCancelled, as the real clients do.
  base::Result<os::HttpResponse> Do(const os::HttpRequest& request,
                                    std::stop_token stop = {}) const override;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, os::HttpResponse> routes_;  // guarded by mu_
  std::optional<base::Error> failure_;                                      // guarded by mu_
  mutable std::vector<os::HttpRequest> requests_;                           // guarded by mu_
};

}  // namespace hushgate::fakehttp
