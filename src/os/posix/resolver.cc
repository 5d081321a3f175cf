#include "os/resolver.h"

#include <netdb.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include "os/internal/resolver.h"

namespace hushgate::os {
namespace {

// One asynchronous lookup. It keeps itself alive (`self`) until glibc has reported its end,
// so a caller that stopped waiting leaves nothing dangling.
struct Lookup {
  std::string name;
  addrinfo hints{};
  gaicb cb{};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;             // guarded by mu
  std::shared_ptr<Lookup> self;  // guarded by mu

  Lookup() = default;
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
  ~Lookup() {
    if (cb.ar_result != nullptr) {
      freeaddrinfo(cb.ar_result);
    }
  }
};

void finished(sigval v) {
  auto* l = static_cast<Lookup*>(v.sival_ptr);
  std::shared_ptr<Lookup> keep;
  {
    std::lock_guard lock(l->mu);
    l->done = true;
    keep = std::move(l->self);
  }
  l->cv.notify_all();
}

class PosixResolver final : public Resolver {
 public:
  base::Result<std::vector<std::string>> Lookup(std::string_view name,
                                                std::chrono::milliseconds timeout) override {
    auto l = std::make_shared<struct Lookup>();
    l->name = std::string(name);
    l->hints.ai_family = AF_UNSPEC;
    l->hints.ai_socktype = SOCK_STREAM;
    l->cb.ar_name = l->name.c_str();
    l->cb.ar_request = &l->hints;
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD;
    ev.sigev_notify_function = finished;
    ev.sigev_value.sival_ptr = l.get();
    gaicb* list[] = {&l->cb};
    {
      std::lock_guard lock(l->mu);
      l->self = l;
    }
    if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &ev); rc != 0) {
      std::lock_guard lock(l->mu);
      l->self.reset();
      return internal::LookupFailure(ErrLookupFailed, name, gai_strerror(rc));
    }
    std::unique_lock lock(l->mu);
    if (!l->cv.wait_for(lock, timeout, [&] { return l->done; })) {
      return internal::LookupFailure(ErrLookupTimeout, name,
                                     fmt::format("no answer within {} ms", timeout.count()));
    }
    lock.unlock();
    const int rc = gai_error(&l->cb);
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      return internal::LookupFailure(ErrNameNotFound, name, gai_strerror(rc));
    }
    if (rc != 0) {
      return internal::LookupFailure(ErrLookupFailed, name, gai_strerror(rc));
    }
    std::vector<std::string> found;
    for (const addrinfo* ai = l->cb.ar_result; ai != nullptr; ai = ai->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* addr = nullptr;
      if (ai->ai_family == AF_INET) {
        addr = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
      } else if (ai->ai_family == AF_INET6) {
        addr = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
      }
      if (addr == nullptr || inet_ntop(ai->ai_family, addr, text, sizeof text) == nullptr) {
        continue;
      }
      found.emplace_back(text);
    }
    return internal::Answer(name, std::move(found));
  }
};

}  // namespace

std::unique_ptr<Resolver> NewResolver() {
  return std::make_unique<PosixResolver>();
}

}  // namespace hushgate::os
