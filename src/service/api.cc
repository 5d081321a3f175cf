/*
 * Answers the local control requests. Router checks a request, finds its handler and names the
 * thread pool, or lane, it runs on. Handlers that change settings hold mu_ and do their work in a
 * function passed to Store->Update, which also prepares the answer; the live set of user blocks is
 * touched after the save succeeded. Work that outlasts an answer, namely the removal and the
 * change notice, runs on threads kept in tasks_, which the destructor joins after the lanes.
 */
#include "service/api.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/json.h"
#include "lock/lock.h"
#include "msg/msg.h"
#include "state/counters.h"
#include "userblock/userblock.h"

namespace hushgate::service {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view jsonType = "application/json";

void writeJSON(http::Response& res, int code, const std::string& body) {
  res.Status = code;
  res.ContentType = jsonType;
  // Answers hold for the moment they are given, so no cache may keep them. The assignment replaces
  // any fields set before.
  res.Fields = {{"Cache-Control", "no-store"}};
  res.Body = body + "\n";
}

// {"error": text}.
void writeErr(http::Response& res, int code, std::string_view text) {
  nlohmann::json j;  // sorted keys
  j["error"] = text;
  writeJSON(res, code, base::DumpJSON(ojson(j)));
}

// {"args": {...}, "code": code, "error": text}, "args" left out without arguments.
void writeFail(http::Response& res, int code, const base::Error& err) {
  // An error without a code still gets the plain {"error": text} form, so clients can rely on
  // "error" and must treat "code" as optional.
  const std::optional<msg::Coded> coded = msg::From(err);
  if (!coded) {
    writeErr(res, code, err.Text());
    return;
  }
  nlohmann::json j;  // std::map underneath: members in ascending key order
  if (!coded->Args.empty()) {
    nlohmann::json args = nlohmann::json::object();
    for (const auto& [key, value] : coded->Args) {
      // Each alternative of the variant is assigned with its own type, so a number stays a JSON
      // number instead of becoming text.
      std::visit([&args, &key](const auto& v) { args[key] = v; }, value);
    }
    j["args"] = std::move(args);
  }
  j["code"] = coded->Code;
  j["error"] = err.Text();
  writeJSON(res, code, base::DumpJSON(ojson(j)));
}

void writeOK(http::Response& res) {
  writeJSON(res, 200, R"({"ok":true})");
}

void postOnly(http::Response& res) {
  writeErr(res, 405, "POST only");
}

// The body as a JSON object, or nothing when it is too long or not an object.
std::optional<nlohmann::json> decodeBody(const http::Request& req) {
  if (req.Body.size() > MaxBody) {
    return std::nullopt;
  }
  // With exceptions off, malformed or empty text comes back as a discarded value. An array or a
  // bare number parses but has no members to read, so it is refused too.
  nlohmann::json j = nlohmann::json::parse(req.Body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return std::nullopt;
  }
  return j;
}

struct domainReq {
  std::string Domain;
  bool Confirm = false;
};

std::optional<domainReq> readDomainReq(const http::Request& req) {
  const auto j = decodeBody(req);
  if (!j) {
    return std::nullopt;
  }
  domainReq d;
  // A member that cannot be read refuses the whole request, unlike in handleExtend and
  // handleRequestRemoval, which ignore the result.
  if (!base::ReadMember(*j, "domain", d.Domain) || !base::ReadMember(*j, "confirm", d.Confirm)) {
    return std::nullopt;
  }
  return d;
}

// The domain request of a POST; nullopt once a wrong method or a bad body has been answered.
std::optional<domainReq> postedDomain(const http::Request& req, http::Response& res) {
  if (req.Method != "POST") {
    postOnly(res);
    return std::nullopt;
  }
  auto d = readDomainReq(req);
  if (!d) {
    writeErr(res, 400, "bad request");
  }
  return d;
}

std::int64_t minutesOf(base::Duration d) {
  // The cast drops the remainder: 90 seconds give 1.
  return std::chrono::duration_cast<std::chrono::minutes>(d).count();
}

}  // namespace

// The read lane has two threads, so that one slow settings load does not hold up the next
// status; the change lane one, which keeps changes in order and paces password guesses.
struct API::lanes {
  boost::asio::thread_pool reads{2};
  boost::asio::thread_pool changes{1};
};

API::API(APIOptions opts) : opts_(std::move(opts)), lanes_(std::make_unique<lanes>()) {}

API::~API() {
  // Requests already routed here finish first, without their pauses; their answers go nowhere
  // once the server stopped.
  cancel_.Cancel();
  // The lanes are joined before the list is taken, because a handler still running may call spawn
  // and add to it.
  lanes_->reads.join();
  lanes_->changes.join();
  std::list<task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    // Taken out under the lock but joined after it is released, and before the members go that the
    // tasks reach through `this`.
    tasks.swap(tasks_);
  }
  // The threads are joined as `tasks` goes: a removal still waiting for its answer to reach the
  // client stopped waiting with the cancel above, but it is performed, since it was answered.
}

void API::userBlocksChanged() {
  if (opts_.OnChange) {
    // On its own thread, so the answer does not wait for the callback.
    spawn([this] { opts_.OnChange(); });
  }
}

void API::spawn(std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  // Finished threads are dropped at each spawn, or the list would grow until the API goes. Erasing
  // one joins it, which is brief since the flag is set at the very end of the thread.
  tasks_.remove_if([](const task& t) { return t.done->load(); });
  // Shared by the thread and the list entry, so the flag lives as long as either needs it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(task{std::jthread([fn = std::move(fn), done] {
                          try {
                            fn();
                          } catch (...) {
                            // A thread entry lets nothing escape.
                          }
                          // Outside the try block, so a task that threw is also marked finished
                          // and can be dropped.
                          done->store(true);
                        }),
                        done});
}

base::Time API::now() const {
  return opts_.Now ? opts_.Now() : base::Now();
}

bool API::noTime(Res& res) const {
  // Without a TimeOK callback the time counts as known. On true the 503 is already written and the
  // caller must return.
  if (opts_.TimeOK && !opts_.TimeOK()) {
    writeFail(res, 503, ErrWaitingTime);
    return true;
  }
  return false;
}

bool API::guard(const Req& req, Res& res) const {
  const std::string_view host = req.Field("Host");
  const std::string port = std::to_string(opts_.Port);
  // A browser sends the page's own host name here even when that name resolves to this machine, so
  // the loopback spellings are listed in full. The port is part of the match: with port 8080, a
  // bare "localhost" is refused. Browsers add Origin to requests made by scripts of other sites,
  // and any value at all is refused.
  const bool hostOK =
      host == "127.0.0.1:" + port || host == "localhost:" + port || host == "[::1]:" + port;
  if (!hostOK || !req.Field("Origin").empty()) {
    writeErr(res, 403, "forbidden");
    return false;
  }
  // The comparison is exact: "application/json; charset=utf-8" gets 415 too. A plain HTML form
  // cannot send this type.
  if (req.Method == "POST" && req.Field("Content-Type") != jsonType) {
    writeErr(res, 415, "expected application/json");
    return false;
  }
  return true;
}

StatusRecord API::StatusOf(const state::Settings& s) const {
  // One moment for all fields, so that the phase, the delay and the password pause agree with each
  // other.
  const base::Time t = now();
  StatusRecord st;
  st.Installed = s.Installed;
  st.Dev = s.Dev;
  st.HasLock = s.Lock.has_value();
  st.LeaseEndsAt = s.LeaseEndsAt;
  st.BlockedDomains = opts_.Blocked ? opts_.Blocked() : 0;
  st.InstalledAt = s.InstalledAt;
  if (opts_.Today) {
    st.BlockedToday = opts_.Today();
  }
  st.UserBlocks = static_cast<std::int64_t>(s.UserBlocks.size());
  st.BypassCount = s.BypassCount;
  st.LastBypassAt = s.LastBypassAt;
  st.TamperCount = s.TamperCount;
  st.LastTamperAt = s.LastTamperAt;
  st.LastTamperWhat = s.LastTamperWhat;
  st.Tampers = s.Tampers;
  st.ClockChanges = s.ClockChanges;
  st.LastClockChange = s.LastClockChange;
  st.UninstallTries = s.UninstallTries;
  st.LastUninstallAt = s.LastUninstallAt;
  st.PausedSince = s.PausedSince;
  st.PauseCount = s.PauseCount;
  st.WrongPasswords = s.WrongPasswords;
  st.LastWrongPasswordAt = s.LastWrongPasswordAt;
  // A pause that has run out is left at its default instead of being shown as a past time.
  if (t < s.PasswordRetryAt) {
    st.PasswordRetryAt = s.PasswordRetryAt;
  }
  if (s.Lock) {
    lock::State l = *s.Lock;  // advanced for the answer only
    // Runs on the copy because s may be the settings that a surrounding Update is about to save.
    // It comes before the fields below are read, so they describe the lock as of t.
    l.Advance(t);
    st.TermEndsAt = l.TermEndsAt;
    st.HasPartner = !l.PartnerHash.empty();
    st.DelayHours = l.DelayHours;
    // The whole delay in minutes: 2 hours and 30 minutes give 150, while DelayHours above stays 2.
    st.DelayMinutes = l.DelayHours * 60 + l.DelayMinutes;
    st.RemovalRequestedAt = l.RemovalRequestedAt;
    if (!l.RemovalRequestedAt.IsZero()) {
      st.DelayEndsAt = l.RemovalRequestedAt.Add(l.Delay());
    }
    const lock::PhaseAt p = l.Phase(t);
    st.Phase = std::string(lock::Name(p.Phase));
    st.PhaseEndsAt = p.Ends;
    st.TermMinutes = l.TermMinutes;
    st.WindowMinutes = minutesOf(l.Window());
  }
  return st;
}

http::Limits API::Limits() {
  http::Limits l;
  // This bound applies when the server takes in the body; decodeBody applies MaxBody afterwards.
  l.MaxBody = MaxAccepted;
  // Refusals made before a request reaches the router get the same {"error"} form as the handlers'
  // own, and the connection is closed after them.
  l.Refuse = [](int status, std::string_view reason) {
    http::Response res;
    writeErr(res, status, reason);
    res.Close = true;
    return res;
  };
  return l;
}

http::Router API::Router() {
  using Method = void (API::*)(const Req&, Res&);
  struct route {
    std::string_view path;
    Method handle;
    bool changes;
  };
  // The last member picks the lane, not the method: check-site and my-blocks are POST requests but
  // change nothing, so they need not queue behind a password pause. Being static, the table
  // outlives this call and the returned function can use it.
  static constexpr route routes[] = {
      {"/api/status", &API::handleStatus, false},
      {"/api/request-removal", &API::handleRequestRemoval, true},
      {"/api/cancel-removal", &API::handleCancelRemoval, true},
      {"/api/extend", &API::handleExtend, true},
      {"/api/remove", &API::handleRemove, true},
      {"/api/note-uninstall", &API::handleNoteUninstall, true},
      {"/api/check-site", &API::handleCheck, false},
      {"/api/add-block", &API::handleAddBlock, true},
      {"/api/undo-block", &API::handleUndoBlock, true},
      {"/api/my-blocks", &API::handleMyBlocks, false},
  };
  const auto answer = [](Res res) {
    return http::Plan{.Run = [res = std::move(res)](const Req&) { return res; }};
  };
  return [this, answer](const Req& req) -> http::Plan {
    Res res;
    // Checked before the path, so a request with a foreign Host gets 403 whether or not the path
    // exists.
    if (!guard(req, res)) {
      return answer(std::move(res));
    }
    const auto r = std::find_if(std::begin(routes), std::end(routes),
                                [&req](const route& x) { return x.path == req.Path(); });
    if (r == std::end(routes)) {
      res.Status = 404;
      res.ContentType = "text/plain";
      res.Body = "404 page not found\n";
      return answer(std::move(res));
    }
    // The handler runs later on a lane thread, so the member pointer is copied; `this` is not
    // owned, and the API must outlive the plans.
    const auto call = [this, handle = r->handle](const Req& rq) {
      Res out;
      (this->*handle)(rq, out);
      return out;
    };
    if (!r->changes) {
      return http::Plan{.Run = call, .On = lanes_->reads.get_executor()};
    }
    // fetch_add returns the count before this request: with a limit of 8, counts 0 to 7 pass and 8
    // is refused, which then gives its place back. Adding first leaves no gap between test and
    // increment for two requests to slip through. The running change counts as well as the waiting
    // ones.
    if (queuedChanges_.fetch_add(1) >= MaxQueuedChanges) {
      queuedChanges_.fetch_sub(1);
      writeErr(res, 503, "busy: too many changes waiting, try again");
      return answer(std::move(res));
    }
    return http::Plan{.Run =
                          [this, call](const Req& rq) {
                            // The destructor gives the place back even if the handler throws;
                            // otherwise each exception would use up one place for good.
                            struct done {
                              std::atomic<int>& n;
                              ~done() { n.fetch_sub(1); }
                            } leave{queuedChanges_};
                            return call(rq);
                          },
                      .On = lanes_->changes.get_executor()};
  };
}

base::Duration PasswordPause(base::Duration first, std::int64_t run) {
  base::Duration pause = first;
  // With a first pause of 2 s, runs 1, 2 and 3 give 2, 4 and 8 s, up to the maximum. The loop ends
  // once the maximum is reached, so a very long run neither takes long nor overflows the duration.
  for (std::int64_t i = 1; i < run && pause < MaxPasswordPause; ++i) {
    pause *= 2;
  }
  return std::min(pause, MaxPasswordPause);
}

base::Error PasswordPauseError(base::Time until) {
  // Whole seconds, rounded up: the answer never names a moment before the pause ends.
  base::Time whole = base::Time::Unix(until.UnixSeconds());
  if (whole < until) {
    whole = whole.Add(std::chrono::seconds(1));
  }
  return msg::Newf("service.password_pause", {{"until", base::FormatRFC3339(whole)}},
                   "too many wrong partner passwords: try again after {}",
                   base::FormatRFC3339(whole));
}

void API::handleRequestRemoval(const Req& req, Res& res) {
  // Set inside the update but read after it, because the wait must not hold the settings.
  bool wrong = false;
  {
    std::lock_guard lock(mu_);
    mutate(req, res,
           [this, &wrong](state::Settings& s, const nlohmann::json& body) -> base::Status {
             constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
             const base::Time t = now();
             // A pause further ahead than any pause can be comes from another clock: not honoured.
             if (t < s.PasswordRetryAt && s.PasswordRetryAt.Sub(t) <= MaxPasswordPause) {
               return base::Fail(PasswordPauseError(s.PasswordRetryAt));
             }
             std::string password;
             (void)base::ReadMember(body, "password", password);
             base::Status st = s.Lock->RequestUnlock(password, t);
             wrong = !st && base::Is(st.error(), lock::ErrWrongPassword);
             if (wrong) {
               // The counters stop at the largest value, as signed overflow would be undefined.
               s.WrongPasswords += s.WrongPasswords < most ? 1 : 0;
               s.WrongPasswordRun += s.WrongPasswordRun < most ? 1 : 0;
               s.LastWrongPasswordAt = t;
               // The run was raised just above, so the first wrong password gets FailDelay itself
               // and the third four times that. The values are kept although the command fails,
               // since mutate saves in every case.
               s.PasswordRetryAt = t.Add(PasswordPause(opts_.FailDelay, s.WrongPasswordRun));
             } else if (st) {
               // Success alone ends the run. A refusal for another reason leaves the counters and
               // the pause as they were.
               s.WrongPasswordRun = 0;
               s.PasswordRetryAt = {};
             }
             return st;
           });
    if (wrong) {
      // Still inside the change lock, so one guess per delay across all clients; outside the
      // settings update, so the loops are not held up. Cut short only when the API goes: the
      // answer then reaches no one, and the pause in the settings still holds the next guess.
      (void)cancel_.Wait(opts_.FailDelay);
    }
  }
}

void API::handleCancelRemoval(const Req& req, Res& res) {
  std::lock_guard lock(mu_);
  mutate(req, res, [this](state::Settings& s, const nlohmann::json&) -> base::Status {
    // The lock can be dereferenced without a test here and in the other commands, as mutate calls
    // them only when there is one.
    s.Lock->Cancel(now());
    return {};
  });
}

void API::handleExtend(const Req& req, Res& res) {
  std::lock_guard lock(mu_);
  mutate(req, res, [this](state::Settings& s, const nlohmann::json& body) -> base::Status {
    lock::State& l = *s.Lock;
    std::int64_t days = 0;
    std::int64_t minutes = 0;
    (void)base::ReadMember(body, "days", days);
    (void)base::ReadMember(body, "minutes", minutes);
    // Minutes win when both are given: days 7 with minutes 30 calls ExtendMinutes(30). Missing,
    // zero or negative minutes fall back to days, which may itself be 0 and is left to Extend to
    // judge.
    if (minutes < 1) {
      return l.Extend(days, now());
    }
    return l.ExtendMinutes(minutes, now());
  });
}
void API::handleStatus(const Req&, Res& res) {
  // Takes no mu_, so the status is still answered while a wrong password holds that lock for its
  // pause.
  auto s = opts_.Store->Load();
  if (!s) {
    writeErr(res, 500, s.error().Text());
    return;
  }
  writeJSON(res, 200, base::DumpJSON(ToJSON(StatusOf(*s))));
}

void API::mutate(
    const Req& req, Res& res,
    const std::function<base::Status(state::Settings&, const nlohmann::json&)>& command) {
  if (req.Method != "POST") {
    postOnly(res);
    return;
  }
  if (noTime(res)) {
    return;
  }
  // Decoding errors are ignored: missing members count as empty or 0.
  const nlohmann::json body = decodeBody(req).value_or(nlohmann::json::object());
  // Kept apart from the update's own result: returning the refusal from the update would mix it up
  // with a failed save, and the password counters have to be stored along with it.
  std::optional<base::Error> denied;
  StatusRecord st;
  const base::Status upd = opts_.Store->Update([&](state::Settings& s) -> base::Status {
    // Without a lock the command is skipped and the answer is a 200 with the current status.
    if (s.Lock) {
      if (base::Status r = command(s, body); !r) {
        denied = std::move(r.error());
      }
    }
    // Taken after the command and inside the update, so the answer shows the settings as this
    // request left them.
    st = StatusOf(s);
    return {};  // the update saves in every case
  });
  // A failed save outranks a refusal, since the changes that came with the refusal were not
  // stored.
  if (!upd) {
    writeErr(res, 500, upd.error().Text());
  } else if (denied) {
    writeFail(res, 403, *denied);
  } else {
    writeJSON(res, 200, base::DumpJSON(ToJSON(st)));
  }
}

void API::handleRemove(const Req& req, Res& res) {
  if (req.Method != "POST") {
    postOnly(res);
    return;
  }
  std::lock_guard lock(mu_);
  if (removing_) {
    writeFail(res, 409, ErrRemoving);
    return;
  }
  auto s = opts_.Store->Load();
  if (!s) {
    writeErr(res, 500, s.error().Text());
    return;
  }
  // Without a lock there is nothing to wait for, so neither the clock nor CanRemove is asked.
  if (s->Lock) {
    if (noTime(res)) {
      return;
    }
    const base::Time t = now();
    // A copy, advanced for the decision; this handler saves nothing.
    lock::State l = *s->Lock;
    l.Advance(t);
    if (base::Status ok = l.CanRemove(t); !ok) {
      writeFail(res, 403, ok.error());
      return;
    }
  }
  // Set under mu_ before the thread starts, so a second request gets 409 instead of starting
  // another removal.
  removing_ = true;
  writeOK(res);
  spawn([this] {
    (void)cancel_.Wait(RemoveDelay);
    if (opts_.Remove) {
      (void)opts_.Remove();  // the removal logs its own failure
    }
    // With RemoveOnce the flag stays set and later requests keep getting 409; otherwise a new
    // attempt is allowed once this one has ended, whether or not it succeeded.
    if (!opts_.RemoveOnce) {
      std::lock_guard again(mu_);
      removing_ = false;
    }
  });
}

void API::handleNoteUninstall(const Req& req, Res& res) {
  if (req.Method != "POST") {
    postOnly(res);
    return;
  }
  std::lock_guard lock(mu_);
  StatusRecord st;
  const base::Status upd = opts_.Store->Update([&](state::Settings& s) -> base::Status {
    const base::Time t = now();
    if (s.Lock) {
      lock::State l = *s.Lock;
      l.Advance(t);
      // An attempt is counted while the lock still forbids removal. With no lock, or once removal
      // is allowed, the request just returns the status.
      if (!l.CanRemove(t)) {
        state::Count(s, state::UninstallCounter, t);
      }
    }
    st = StatusOf(s);
    return {};
  });
  if (!upd) {
    writeErr(res, 500, upd.error().Text());
    return;
  }
  writeJSON(res, 200, base::DumpJSON(ToJSON(st)));
}

void API::handleCheck(const Req& req, Res& res) {
  const auto d = postedDomain(req, res);
  if (!d) {
    return;
  }
  const userblock::Result r =
      userblock::Check(d->Domain, opts_.Matcher, opts_.Critical, opts_.Popular);
  writeJSON(res, 200, userblock::ToJSON(r));
}

void API::handleAddBlock(const Req& req, Res& res) {
  const auto d = postedDomain(req, res);
  if (!d) {
    return;
  }
  std::lock_guard lock(mu_);
  userblock::Result r;
  bool added = false;
  const base::Status upd = opts_.Store->Update([&](state::Settings& s) -> base::Status {
    r = userblock::Check(d->Domain, opts_.Matcher, opts_.Critical, opts_.Popular);
    // A popular site needs the confirm flag. Without it the answer is a 200 with that verdict and
    // "added" false, so the client can ask and send the request again.
    const bool wanted = r.Verdict == userblock::Verdict::Ok ||
                        (r.Verdict == userblock::Verdict::Popular && d->Confirm);
    if (!wanted) {
      return {};
    }
    // Tested after the verdict, so a full list is reported for sites that would otherwise have
    // been added, and other sites keep their own verdict.
    if (s.UserBlocks.size() >= userblock::MaxBlocks) {
      r = userblock::Result{
          .Verdict = userblock::Verdict::Full, .Domain = r.Domain, .Entry = {}, .Site = {}};
      return {};
    }
    s.UserBlocks.push_back(state::UserBlock{.Domain = r.Domain, .At = now()});
    added = true;
    return {};
  });
  if (!upd) {
    writeErr(res, 500, upd.error().Text());
    return;
  }
  // The live set follows the saved settings, so a failed save blocks nothing. It is changed before
  // the notice goes out, so whoever is notified already finds the new entry.
  if (added) {
    if (opts_.User != nullptr) {
      opts_.User->Add(r.Domain);
    }
    userBlocksChanged();
  }
  // ToJSON returns text, so it is parsed again to add a member; the ordered type keeps the
  // existing order and puts "added" last.
  ojson j = ojson::parse(userblock::ToJSON(r));
  j["added"] = added;
  writeJSON(res, 200, base::DumpJSON(j));
}

void API::handleUndoBlock(const Req& req, Res& res) {
  const auto d = postedDomain(req, res);
  if (!d) {
    return;
  }
  const auto parsed = userblock::Parse(d->Domain);
  if (!parsed.Valid) {
    writeFail(res, 400, ErrNotAddress);
    return;
  }
  std::lock_guard lock(mu_);
  std::optional<base::Error> denied;
  const base::Status upd = opts_.Store->Update([&](state::Settings& s) -> base::Status {
    // Compares with the parsed form, not the raw input, because handleAddBlock stores the domain
    // as Check returned it.
    auto it = std::find_if(s.UserBlocks.begin(), s.UserBlocks.end(),
                           [&](const state::UserBlock& b) { return b.Domain == parsed.Text; });
    if (it == s.UserBlocks.end()) {
      denied = base::Error(ErrNotListed);
      return {};
    }
    // An entry exactly as old as the window can still be undone.
    if (now().Sub(it->At) > std::chrono::duration_cast<base::Duration>(userblock::UndoWindow)) {
      denied = base::Error(ErrTooLate);
      return {};
    }
    s.UserBlocks.erase(it);
    return {};
  });
  if (!upd) {
    writeErr(res, 500, upd.error().Text());
    return;
  }
  if (denied) {
    writeFail(res, 403, *denied);
    return;
  }
  // Reached after the entry is gone from the saved settings; a refusal or a failed save leaves the
  // site blocked.
  if (opts_.User != nullptr) {
    opts_.User->Remove(parsed.Text);
  }
  userBlocksChanged();
  writeOK(res);
}

void API::handleMyBlocks(const Req& req, Res& res) {
  if (req.Method != "POST") {
    postOnly(res);
    return;
  }
  auto s = opts_.Store->Load();
  if (!s) {
    writeErr(res, 500, s.error().Text());
    return;
  }
  const base::Time t = now();
  const auto window = std::chrono::duration_cast<base::Duration>(userblock::UndoWindow);
  ojson list = ojson::array();
  // New blocks are appended, so walking backwards lists the newest first.
  for (auto it = s->UserBlocks.rbegin(); it != s->UserBlocks.rend(); ++it) {
    ojson b = ojson::object();
    b["domain"] = it->Domain;
    b["at"] = base::TimeJSON(it->At);
    // Has to mirror the test in handleUndoBlock, which refuses above the window, or the list would
    // offer an undo that is then denied.
    b["canUndo"] = t.Sub(it->At) <= window;
    b["undoUntil"] = base::TimeJSON(it->At.Add(window));
    list.push_back(std::move(b));
  }
  writeJSON(res, 200, base::DumpJSON(list));
}

}  // namespace hushgate::service
