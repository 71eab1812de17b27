#include "runs/runs_api.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http/form.hpp"
#include "platform/http/header_value.hpp"
#include "platform/sys/fd.hpp"
#include "platform/text/decimal.hpp"
#include "platform/text/line_splitter.hpp"

namespace runs {
namespace {

using platform::Lines;
using platform::LineSplitter;
using platform::Request;
using platform::ResponseWriter;
namespace http = platform::http;

constexpr std::size_t kDefaultListed = 50;
// A client that hears nothing for this long learns that the stream is still there, and the
// daemon learns whether the client still is.
constexpr auto kHeartbeat = std::chrono::seconds(15);
// The last event of every stream when the daemon stops: come back after a second, and resume
// from the last event had (Last-Event-ID), which a restarted daemon serves.
constexpr std::string_view kComeBack = "retry: 1000\nevent: reconnect\ndata: {}\n\n";

// Set once the daemon stops; every stream ends at its next step.
std::atomic<bool> streamsEnding = false;
// What a follower reads of the output at a time, and so about what one whose client does not
// read holds.
constexpr std::size_t kReadChunk = std::size_t{16} << 10;

void writeJson(ResponseWriter& w, unsigned status, std::string body) {
    w.Header().set(http::field::content_type, "application/json");
    w.Header().set(http::field::cache_control, "no-store");
    w.WriteHeader(status);
    body += '\n';
    // Handed over whole: a large body is sent from this string, never copied again.
    w.Body() = std::move(body);
}

void writeError(ResponseWriter& w, unsigned status, const std::string& message) {
    writeJson(w, status, nlohmann::json{{"error", message}}.dump());
}

std::string tokenOf(const Request& r, const platform::Values& values) {
    const std::string_view bearer = platform::BearerToken(r.msg[http::field::authorization]);
    return bearer.empty() ? platform::FormValue(values, "token") : std::string(bearer);
}

bool allowed(const RunsAccess& access, ResponseWriter& w, const Request& r,
             const platform::Values& values) {
    const std::string token = tokenOf(r, values);
    if (access.tokenAllowed(r, token)) {
        // So that a page signed in with a token can tell what it may offer.
        if (access.accessOf) w.Header().set("X-Token-Access", access.accessOf(token));
        return true;
    }
    writeError(w, 403, "wrong or missing token");
    return false;
}

// POST /runs/ID/cancel: the operator's token only, whatever else may read the run.
void cancelRun(ResponseWriter& w, const Request& r, const platform::Values& values,
               const Journal& store, const RunsAccess& access, const std::string& id) {
    if (r.msg.method() != http::verb::post) {
        w.Header().set(http::field::allow, "POST");
        writeError(w, 405, "a run is cancelled with POST");
        return;
    }
    if (!access.operatorAllowed(r, tokenOf(r, values))) {
        writeError(w, 403, "wrong or missing token");
        return;
    }
    const auto record = store.Get(id);
    if (!record) {
        writeError(w, 404, "no such run");
        return;
    }
    if (record->Ended()) {
        writeError(w, 409, "the run has ended");
        return;
    }
    const CancelOutcome outcome = access.cancel(r, id);
    switch (outcome.kind) {
        case CancelOutcome::Kind::Asked:
            // The run ends, as cancelled, once its keeper has recorded the end.
            writeJson(w, 202, store.Get(id).value_or(*record).Json());
            return;
        case CancelOutcome::Kind::Ended:
            writeError(w, 409, "the run has ended");
            return;
        case CancelOutcome::Kind::Failed:
            writeError(w, 503, "the run cannot be cancelled now: " + outcome.error);
            return;
    }
}

// The limit a request asks for; nothing, with the error written, when it is not one.
std::optional<std::size_t> listLimit(ResponseWriter& w, const platform::Values& values) {
    std::size_t limit = kDefaultListed;
    if (const std::string text = platform::FormValue(values, "limit"); !text.empty()) {
        const auto n = platform::ParseDecimal(text);
        if (!n || *n == 0 || *n > kKeptRecords) {
            writeError(w, 400,
                       "limit must be a whole number from 1 to " + std::to_string(kKeptRecords));
            return std::nullopt;
        }
        limit = static_cast<std::size_t>(*n);
    }
    return limit;
}

// The runs list's body, sent a chunk at a time from the records' JSON as the journal keeps it:
// nothing is encoded anew, and however slowly its client reads, it holds the records' shared
// pieces and one chunk, never a copy of the whole list.
class ListBody {
  public:
    explicit ListBody(std::vector<std::shared_ptr<const std::string>> runs)
        : runs_(std::move(runs)) {}

    // With the line end every JSON reply of the API has.
    std::uint64_t Length() const {
        std::uint64_t n = kHead.size() + kTail.size() + (runs_.empty() ? 0 : runs_.size() - 1);
        for (const auto& json : runs_) n += json->size();
        return n;
    }

    platform::StreamStep Next(platform::BodySink& sink) {
        chunk_.clear();
        if (next_ == 0) chunk_ += kHead;
        while (next_ < runs_.size() && chunk_.size() < kListChunk) {
            if (next_ > 0) chunk_ += ',';
            chunk_ += *runs_[next_++];
        }
        const bool last = next_ == runs_.size();
        if (last) chunk_ += kTail;
        if (!sink.Write(chunk_)) return platform::StreamStep::kFailed;
        return last ? platform::StreamStep::kEnd : platform::StreamStep::kMore;
    }

  private:
    static constexpr std::string_view kHead = "{\"runs\":[";
    static constexpr std::string_view kTail = "]}\n";
    // About what one send takes; a record may pass it.
    static constexpr std::size_t kListChunk = std::size_t{64} << 10;

    std::vector<std::shared_ptr<const std::string>> runs_;
    std::size_t next_ = 0;
    std::string chunk_;
};

void listRuns(ResponseWriter& w, const Journal& store, const platform::Values& values) {
    const auto limit = listLimit(w, values);
    if (!limit) return;
    auto body = std::make_shared<ListBody>(store.ListJson(
        *limit, platform::FormValue(values, "before"), platform::FormValue(values, "action")));
    w.Header().set(http::field::content_type, "application/json");
    w.Header().set(http::field::cache_control, "no-store");
    w.SetStreamBody(
        {body->Length(), [body](platform::BodySink& sink, const platform::StreamBody::Wake&) {
             return body->Next(sink);
         }});
}

// The output file read as it grows, a piece at a time, cut into lines as the output lists cut
// them.
class OutputReader {
  public:
    explicit OutputReader(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

    // The lines completed by the next piece of the file; whether there was one.
    bool ReadSome(Lines& lines) {
        char chunk[kReadChunk];
        for (;;) {
            const ssize_t n = fd_ ? ::read(fd_.get(), chunk, sizeof chunk) : 0;
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            splitter_.Write(std::string_view(chunk, static_cast<std::size_t>(n)));
            lines = splitter_.TakeComplete();
            return true;
        }
    }
    // The output has ended and been read whole: its unfinished last piece.
    Lines Finish() { return splitter_.Finish(); }

  private:
    platform::UniqueFd fd_;
    LineSplitter splitter_;
};

// Wakes every follower of a run now and then, so that one that hears nothing learns that the
// stream is still there and the daemon learns whether the client still is. Its thread sleeps
// while nobody follows.
class Heartbeat {
  public:
    // Wakes wake every kHeartbeat for as long as the handle returned is held.
    std::shared_ptr<void> Add(std::function<void()> wake) {
        auto watcher = std::make_shared<std::function<void()>>(std::move(wake));
        {
            const std::lock_guard lock(mu_);
            watchers_.push_back(watcher);
            if (!started_) {
                started_ = true;
                std::thread([this] { run(); }).detach();
            }
        }
        changed_.notify_one();
        return watcher;
    }

    // Whether every watcher has gone by the deadline.
    bool WaitNone(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mu_);
        for (;;) {
            std::erase_if(watchers_, [](const auto& weak) { return weak.expired(); });
            if (watchers_.empty()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // A watcher goes with its stream, which tells nobody: looked at again shortly.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            lock.lock();
        }
    }

    // Wakes every watcher now.
    void WakeAll() {
        std::vector<std::shared_ptr<std::function<void()>>> wake;
        {
            const std::lock_guard lock(mu_);
            for (const auto& weak : watchers_) {
                if (auto w = weak.lock()) wake.push_back(std::move(w));
            }
        }
        for (const auto& w : wake) (*w)();
    }

  private:
    [[noreturn]] void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            std::erase_if(watchers_, [](const auto& weak) { return weak.expired(); });
            if (watchers_.empty()) {
                changed_.wait(lock, [this] { return !watchers_.empty(); });
                continue;
            }
            changed_.wait_for(lock, kHeartbeat);
            std::vector<std::shared_ptr<std::function<void()>>> wake;
            for (const auto& weak : watchers_) {
                if (auto w = weak.lock()) wake.push_back(std::move(w));
            }
            lock.unlock();
            for (const auto& w : wake) (*w)();
            wake.clear();
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::weak_ptr<std::function<void()>>> watchers_;
    bool started_ = false;
};

// Heartbeats for every follower of the process; it lives as long as the process does.
Heartbeat& heartbeat() {
    static auto* const beat = new Heartbeat;
    return *beat;
}

// One follower of a run's output: it reads the output file a piece at a time as the client takes
// the events, so that however large the output and however slow the client it holds about one
// piece; between pieces it waits without a thread for the run to change.
class Follower {
  public:
    Follower(const Journal& store, std::string id, std::uint64_t first)
        : store_(store), id_(std::move(id)), first_(first), reader_(store.OutputPath(id_)) {}

    platform::StreamStep Next(platform::BodySink& sink, const platform::StreamBody::Wake& wake) {
        using platform::StreamStep;
        if (!live_ && !watched_) {
            watched_ = true;
            live_ = store_.Live(id_);
            if (live_) change_ = live_->OnChange(wake);
            beat_ = heartbeat().Add(wake);
            lastSent_ = std::chrono::steady_clock::now();
        }
        if (streamsEnding.load()) {
            return sink.Write(kComeBack) ? StreamStep::kEnd : StreamStep::kFailed;
        }
        const std::uint64_t seen = live_ ? live_->ChangeCount() : 0;
        // Whether it had ended before the file is read: then what the read finds is all of it.
        const auto record = store_.Get(id_);
        const bool ended = !record || record->Ended() || !live_;
        Lines lines;
        if (reader_.ReadSome(lines)) {
            return send(sink, lines) ? StreamStep::kMore : StreamStep::kFailed;
        }
        if (ended) {
            if (!send(sink, reader_.Finish())) return StreamStep::kFailed;
            const std::string end =
                "event: end\ndata: " + (record ? record->Json() : "{}") + "\n\n";
            return sink.Write(end) ? StreamStep::kEnd : StreamStep::kFailed;
        }
        if (std::chrono::steady_clock::now() - lastSent_ >= kHeartbeat) {
            if (!sink.Write(": heartbeat\n\n")) return StreamStep::kFailed;
            lastSent_ = std::chrono::steady_clock::now();
        }
        // A change since the file was read is not missed: its wake finds the connection not yet
        // waiting and has it served again.
        return live_->ChangeCount() != seen ? StreamStep::kMore : StreamStep::kWait;
    }

  private:
    bool send(platform::BodySink& sink, const Lines& lines) {
        // Made anew each time: a follower that waits keeps only what its client has not taken.
        std::string events;
        for (const auto line : lines) {
            if (index_ >= first_) {
                events += "id: " + std::to_string(index_) + "\ndata: ";
                events += line;
                events += "\n\n";
            }
            ++index_;
        }
        if (events.empty()) return true;
        lastSent_ = std::chrono::steady_clock::now();
        return sink.Write(events);
    }

    const Journal& store_;
    std::string id_;
    std::uint64_t first_;
    OutputReader reader_;
    std::shared_ptr<LiveRun> live_;
    bool watched_ = false;
    std::shared_ptr<void> change_;
    std::shared_ptr<void> beat_;
    std::chrono::steady_clock::time_point lastSent_;
    std::uint64_t index_ = 0;
};

// Server-Sent Events: one event a line, its index as the id, from the one after Last-Event-ID;
// then an "end" event with the record.
void streamOutput(ResponseWriter& w, const Request& r, const Journal& store,
                  const std::string& id) {
    std::uint64_t first = 0;
    if (const std::string_view last = r.msg["Last-Event-ID"]; !last.empty()) {
        if (const auto n = platform::ParseDecimal(last)) first = *n + 1;
    }
    w.Header().set(http::field::content_type, "text/event-stream");
    w.Header().set(http::field::cache_control, "no-store");
    // A proxy in front must pass each event on as it comes.
    w.Header().set("X-Accel-Buffering", "no");
    auto follower = std::make_shared<Follower>(store, id, first);
    w.SetStreamBody({platform::StreamBody::kUntilClose,
                     [follower](platform::BodySink& sink, const platform::StreamBody::Wake& wake) {
                         return follower->Next(sink, wake);
                     }});
}

// One follower of the runs list: it starts with the newest records, or after the event the
// client last had while the feed still remembers it, then sends each event as it comes. It holds
// the ids of the records still to send and about one piece of events, whatever the client does.
class ListFollower {
  public:
    // Where the stream starts is taken here, as the request is answered, not when its body is
    // first pulled: runs that start after the reply's head are always told as events.
    ListFollower(const Journal& store, std::optional<std::uint64_t> after, std::string action,
                 std::size_t limit)
        : store_(store), action_(std::move(action)), limit_(limit) {
        std::vector<RunFeed::Event> none;
        if (after && store_.Feed().Since(*after, 0, none)) {
            seen_ = *after;
        } else {
            startOver();
        }
    }

    platform::StreamStep Next(platform::BodySink& sink, const platform::StreamBody::Wake& wake) {
        using platform::StreamStep;
        RunFeed& feed = store_.Feed();
        if (!change_) {
            change_ = feed.OnChange(wake);
            beat_ = heartbeat().Add(wake);
            lastSent_ = std::chrono::steady_clock::now();
        }
        if (streamsEnding.load()) {
            return sink.Write(kComeBack) ? StreamStep::kEnd : StreamStep::kFailed;
        }
        std::string text;
        while (!pending_.empty() && text.size() < kReadChunk) {
            const auto json = store_.GetJson(pending_.front());
            pending_.pop_front();
            if (json) text += event(seen_, *json);
        }
        if (pending_.empty()) {
            std::vector<RunFeed::Event> events;
            if (!feed.Since(seen_, kReadChunk, events)) {
                // The client took so little that the feed forgot what it had not yet sent.
                startOver();
                if (text.empty()) return StreamStep::kMore;
                return send(sink, text) ? StreamStep::kMore : StreamStep::kFailed;
            }
            for (const auto& e : events) {
                if (action_.empty() || e.action == action_) text += event(e.id, e.json);
                seen_ = e.id;
            }
        }
        if (!text.empty()) return send(sink, text) ? StreamStep::kMore : StreamStep::kFailed;
        if (std::chrono::steady_clock::now() - lastSent_ >= kHeartbeat) {
            if (!send(sink, ": heartbeat\n\n")) return StreamStep::kFailed;
        }
        // An event appended after Since looked is not missed: its wake finds the connection
        // not yet waiting and has it served again.
        return feed.Last() != seen_ ? StreamStep::kMore : StreamStep::kWait;
    }

  private:
    static std::string event(std::uint64_t id, const std::string& json) {
        return "event: run\nid: " + std::to_string(id) + "\ndata: " + json + "\n\n";
    }

    // The newest records, oldest first, each numbered with the last event they already show.
    void startOver() {
        seen_ = store_.Feed().Last();
        pending_.clear();
        for (const auto& r : store_.List(limit_, "", action_)) pending_.push_front(r.id);
    }

    bool send(platform::BodySink& sink, const std::string& text) {
        lastSent_ = std::chrono::steady_clock::now();
        return sink.Write(text);
    }

    const Journal& store_;
    std::string action_;
    std::size_t limit_;
    std::uint64_t seen_ = 0;
    std::deque<std::string> pending_;
    std::shared_ptr<void> change_;
    std::shared_ptr<void> beat_;
    std::chrono::steady_clock::time_point lastSent_;
};

// Server-Sent Events: an event "run" with the record for each new run and each run's end.
void streamList(ResponseWriter& w, const Request& r, const Journal& store,
                const platform::Values& values) {
    const auto limit = listLimit(w, values);
    if (!limit) return;
    std::optional<std::uint64_t> after;
    if (const std::string_view last = r.msg["Last-Event-ID"]; !last.empty()) {
        if (const auto n = platform::ParseDecimal(last)) after = *n;
    }
    w.Header().set(http::field::content_type, "text/event-stream");
    w.Header().set(http::field::cache_control, "no-store");
    w.Header().set("X-Accel-Buffering", "no");
    auto follower =
        std::make_shared<ListFollower>(store, after, platform::FormValue(values, "action"), *limit);
    w.SetStreamBody({platform::StreamBody::kUntilClose,
                     [follower](platform::BodySink& sink, const platform::StreamBody::Wake& wake) {
                         return follower->Next(sink, wake);
                     }});
}

bool wantsEvents(const Request& r) {
    return std::string_view(r.msg[http::field::accept]).find("text/event-stream") !=
           std::string_view::npos;
}

void runOutput(ResponseWriter& w, const Request& r, const Journal& store, const RunRecord& record) {
    if (!record.outputKept) {
        writeError(w, 404, "the output of this run is no longer kept");
        return;
    }
    if (wantsEvents(r)) {
        streamOutput(w, r, store, record.id);
        return;
    }
    platform::UniqueFd fd(::open(store.OutputPath(record.id).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        writeError(w, 404, "the output of this run is no longer kept");
        return;
    }
    w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
    w.Header().set(http::field::cache_control, "no-store");
    // What has been written so far; a running run's output grows after it.
    w.SetFileBody({std::move(fd), 0, static_cast<std::uint64_t>(st.st_size)});
}

// The list without a token: only the records filter lets through, among the limit newest that
// the query selects, so that the cost stays that of the list with the token.
void listOpenRuns(ResponseWriter& w, const Journal& store, const platform::Values& values,
                  const std::function<bool(const RunRecord&)>& filter) {
    const auto limit = listLimit(w, values);
    if (!limit) return;
    std::string body = R"({"runs":[)";
    bool first = true;
    for (const RunRecord& record : store.List(*limit, platform::FormValue(values, "before"),
                                              platform::FormValue(values, "action"))) {
        if (!filter(record)) continue;
        if (!first) body += ',';
        first = false;
        body += record.Json();
    }
    body += "]}";
    writeJson(w, 200, std::move(body));
}

// What a path of the API names: the list, or a run's id and what of it ("", "/output", ...).
struct RunPath {
    bool run = false;
    std::string id;
    std::string_view what;
};

RunPath runPath(std::string_view path) {
    std::string_view rest = path;
    rest.remove_prefix(std::min(rest.size(), std::string_view("/runs").size()));
    if (rest.empty() || rest == "/") return {};
    rest.remove_prefix(1);
    const auto slash = rest.find('/');
    return {.run = true,
            .id = std::string(rest.substr(0, slash)),
            .what = slash == std::string_view::npos ? std::string_view() : rest.substr(slash)};
}

}  // namespace

platform::Handler RunsApi(Journal& store, RunsAccess access,
                          const std::function<platform::Handler(platform::Handler)>& cancelRoute) {
    platform::Handler cancel = cancelRoute([&store, access](ResponseWriter& w, Request& r) {
        cancelRun(w, r, platform::ParseForm(r), store, access, runPath(r.path).id);
    });
    return [&store, access = std::move(access), cancel = std::move(cancel)](ResponseWriter& w,
                                                                            Request& r) {
        const RunPath path = runPath(r.path);
        if (!path.run) {
            const platform::Values values = platform::ParseForm(r);
            if (!wantsEvents(r) && access.listWithoutToken && tokenOf(r, values).empty()) {
                if (const auto filter = access.listWithoutToken(r)) {
                    listOpenRuns(w, store, values, filter);
                    return;
                }
            }
            if (!allowed(access, w, r, values)) return;
            if (wantsEvents(r)) {
                streamList(w, r, store, values);
            } else {
                listRuns(w, store, values);
            }
            return;
        }
        const std::string& id = path.id;
        const std::string_view what = path.what;
        if (what == "/cancel") {
            cancel(w, r);
            return;
        }
        const platform::Values values = platform::ParseForm(r);
        const auto record = store.Get(id);
        // A run that is not open is refused before anything about it, even whether it exists.
        const bool open = record && access.openWithoutToken(r, *record);
        if (!open && !allowed(access, w, r, values)) return;
        if (!record || (what != "" && what != "/output")) {
            writeError(w, 404, "no such run");
            return;
        }
        if (what.empty()) {
            writeJson(w, 200, record->Json());
        } else {
            runOutput(w, r, store, *record);
        }
    };
}

bool EndStreams(std::chrono::milliseconds wait) {
    streamsEnding.store(true);
    heartbeat().WakeAll();
    return heartbeat().WaitNone(std::chrono::steady_clock::now() + wait);
}

}  // namespace runs
