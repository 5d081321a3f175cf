#include "updatesite/update_site.h"

#include <sodium.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace hushgate::updatesite {

std::string SHA256(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return sign::Hex(digest, sizeof digest);
}

Site::Site() {
  auto kp = sign::NewKeyPair();
  if (!ca_.Ok() || !kp) {
    ADD_FAILURE() << "update site: no test authority or key";
    return;
  }
  key_ = *kp;
  server_.Http().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    ++hits_[req.path];
    if (const auto r = redirects_.find(req.path); r != redirects_.end()) {
      res.set_redirect(r->second, 302);
      return;
    }
    const auto b = bodies_.find(req.path);
    if (b == bodies_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(b->second, "application/octet-stream");
    if (const auto st = statuses_.find(req.path); st != statuses_.end()) {
      res.status = st->second;
    }
  });
  if (!server_.Start()) {
    ADD_FAILURE() << "update site: cannot listen";
    return;
  }
  release::SetTestChannel({.ExtraKeys = {{KeyID, key_.Public}},
                           .Site = fmt::format("https://127.0.0.1:{}", server_.Port())});
  ok_ = true;
}

Site::~Site() {
  release::SetTestChannel({});
}

std::string Site::URL(const std::string& path) const {
  return server_.URL(path);
}

std::unique_ptr<os::HttpClient> Site::Client(os::HttpOptions options) const {
  options.CAFile = ca_.CAFile();
  return os::NewHttpClient(std::move(options));
}

void Site::Serve(const std::string& path, std::string bytes) {
  std::lock_guard lock(mu_);
  redirects_.erase(path);
  statuses_.erase(path);
  bodies_[path] = std::move(bytes);
}

void Site::ServeStatus(const std::string& path, int status, std::string bytes) {
  std::lock_guard lock(mu_);
  redirects_.erase(path);
  bodies_[path] = std::move(bytes);
  statuses_[path] = status;
}

void Site::Redirect(const std::string& path, const std::string& location) {
  std::lock_guard lock(mu_);
  redirects_[path] = location;
}

int Site::Hits(const std::string& path) {
  std::lock_guard lock(mu_);
  const auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

std::string Site::ReleasePayload(std::int64_t seq, const std::string& version,
                                 const std::vector<Program>& files, int rollout) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Program& p : files) {
    list.push_back({{"name", p.Name},
                    {"url", URL("/files/" + p.Name)},
                    {"sha256", SHA256(p.Bytes)},
                    {"size", p.Bytes.size()}});
  }
  nlohmann::ordered_json j = {
      {"seq", seq},    {"expires", "2099-12-31"}, {"version", version}, {"buildDate", "2026-12-01"},
      {"kind", "fix"}, {"rollout", rollout},      {"files", list}};
  return j.dump();
}

std::string Site::Sign(std::string_view kind, const std::string& payload) const {
  return sign::Seal(kind, KeyID, payload, key_.Secret);
}

void Site::PublishRelease(std::int64_t seq, const std::string& version,
                          const std::vector<Program>& files, std::size_t extra) {
  for (const Program& p : files) {
    Serve("/files/" + p.Name, p.Bytes + std::string(extra, 'x'));
  }
  Serve("/updates/release.json", Sign(release::KindRelease, ReleasePayload(seq, version, files)));
}

}  // namespace hushgate::updatesite
