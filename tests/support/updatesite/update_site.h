// A local update site for the update tests: a loopback HTTPS server (testtls) that becomes the
// release channel's update site, with a signing key made for this run and accepted as key 2.
// It serves whatever files and signed documents a test puts on it, and redirects on cue.
//
// One at a time per process: it sets the release channel of the test build while it lives.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/http_client.h"
#include "release/release.h"
#include "sign/seal.h"
#include "testtls/test_tls.h"

namespace hushgate::updatesite {

inline constexpr int KeyID = 2;

// One file of a release as the site serves it.
struct Program {
  std::string Name;
  std::string Bytes;
};

class Site {
 public:
  Site();
  ~Site();  // the release channel goes back to the build's own
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  bool Ok() const { return ok_; }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string URL(const std::string& path) const;
  // Clients that trust the site's authority (with the update client's other options).
  std::unique_ptr<os::HttpClient> Client(os::HttpOptions options) const;
  std::string CAFile() const { return ca_.CAFile(); }

  // Serves `bytes` at `path` (status 200), or a redirect to `location`.
  void Serve(const std::string& path, std::string bytes);
  void Redirect(const std::string& path, const std::string& location);
  // Serves `bytes` at `path` with another status (an error page).
  void ServeStatus(const std::string& path, int status, std::string bytes);
  // How often `path` was asked for.
  int Hits(const std::string& path);

  // A release payload (valid until 2099) for the files, addressed under "/files/<name>".
  std::string ReleasePayload(std::int64_t seq, const std::string& version,
                             const std::vector<Program>& files, int rollout = 100);
  // The payload sealed as a document of `kind` with this run's key.
  std::string Sign(std::string_view kind, const std::string& payload) const;
  // Puts a signed release on "/updates/release.json" and its files under "/files/", each with
  // `extra` bytes more than the document says.
  void PublishRelease(std::int64_t seq, const std::string& version,
                      const std::vector<Program>& files, std::size_t extra = 0);

 private:
  testtls::TestCA ca_;
  testtls::Server server_{ca_};
  sign::KeyPair key_{};
  bool ok_ = false;
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;     // guarded by mu_
  std::map<std::string, std::string> redirects_;  // guarded by mu_
  std::map<std::string, int> hits_;               // guarded by mu_
  std::map<std::string, int> statuses_;           // guarded by mu_
};

// The SHA-256 of bytes as 64 lower-case hexadecimal digits.
std::string SHA256(std::string_view bytes);

}  // namespace hushgate::updatesite
