/*
 * Serves run records and their output by splitting the request path into a run id and an optional
 * "/output" part. The handler looks the record up first, because the record decides whether a
 * token is needed, and then passes on to the list, the single record or the output. Output goes
 * out either as a snapshot of the file or as an event stream, which rereads the growing file
 * whenever the live run reports a change and closes with the final record. The store is held by
 * reference throughout, so it must outlive the handler and its streams.
 */
#include "common/runs_api.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "common/auth.hpp"
#include "common/client.hpp"
#include "common/command.hpp"
#include "platform/http/form.hpp"
#include "platform/sys/fd.hpp"
#include "platform/text/decimal.hpp"

namespace common {
namespace {

using platform::Request;
using platform::ResponseWriter;
namespace http = platform::http;

constexpr std::size_t kDefaultListed = 50;
// A client that hears nothing for this long learns that the stream is still there, and the
// daemon learns whether the client still is.
constexpr auto kHeartbeat = std::chrono::seconds(15);
// 64 << 10 is 65536 bytes for one read; a longer backlog takes several turns of the loop in
// ReadMore.
constexpr std::size_t kReadChunk = std::size_t{64} << 10;

void writeJson(ResponseWriter& w, unsigned status, const std::string& body) {
    w.Header().set(http::field::content_type, "application/json");
    w.Header().set(http::field::cache_control, "no-store");
    w.WriteHeader(status);
    w.Write(body + "\n");
}

void writeError(ResponseWriter& w, unsigned status, const std::string& message) {
    // The nested braces matter: nlohmann::json takes a list of string-first pairs as an object,
    // giving {"error": "..."}, and dump escapes the message.
    writeJson(w, status, nlohmann::json{{"error", message}}.dump());
}

// Gives the text after the scheme, so "bearer abc" yields "abc". A missing header, another scheme
// or nothing after the space yields an empty string, which lets the caller fall back to the form
// value.
std::string bearerToken(const Request& r) {
    const std::string_view value = r.msg[http::field::authorization];
    constexpr std::string_view kScheme = "Bearer ";
    if (value.size() <= kScheme.size()) return {};
    // RFC 7235: the scheme is compared without regard to case.
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(value[i])) !=
            std::tolower(static_cast<unsigned char>(kScheme[i]))) {
            return {};
        }
    }
    return std::string(value.substr(kScheme.size()));
}

// A non-empty bearer token takes precedence, so a wrong one is refused even if the form holds the
// right one. On false the 403 has already been written, and the caller must return without
// replying again.
bool allowed(ResponseWriter& w, const Request& r, const platform::Values& values) {
    const std::string bearer = bearerToken(r);
    if (TokenMatches(bearer.empty() ? platform::FormValue(values, "token") : bearer)) return true;
    LogTokenRefused(r.remote_addr, ForwardedFor(r));
    writeError(w, 403, "wrong or missing token");
    return false;
}

void listRuns(ResponseWriter& w, const RunStore& store, const platform::Values& values) {
    std::size_t limit = kDefaultListed;
    if (const std::string text = platform::FormValue(values, "limit"); !text.empty()) {
        const auto n = platform::ParseDecimal(text);
        // With kKeptRecords at 1000, both 0 and 1001 get a 400 rather than being clamped.
        if (!n || *n == 0 || *n > kKeptRecords) {
            writeError(w, 400,
                       "limit must be a whole number from 1 to " + std::to_string(kKeptRecords));
            return;
        }
        limit = static_cast<std::size_t>(*n);
    }
    const auto runs = store.List(limit, platform::FormValue(values, "before"),
                                 platform::FormValue(values, "action"));
    // Joined by hand because Json() already gives a serialized object; no matches give
    // {"runs":[]}.
    std::string body = "{\"runs\":[";
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (i) body += ',';
        body += runs[i].Json();
    }
    body += "]}";
    writeJson(w, 200, body);
}

// The output file read as it grows, cut into lines as the output lists cut them.
class OutputReader {
  public:
    explicit OutputReader(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
          chunk_(std::make_unique_for_overwrite<char[]>(kReadChunk)) {}

    // Reads up to the file's present end and returns the lines completed so far. The descriptor
    // keeps its offset and the splitter any unfinished line, so the next call carries on where
    // this one stopped. A file that could not be opened reads as empty.
    Lines ReadMore() {
        for (;;) {
            const ssize_t n = fd_ ? ::read(fd_.get(), chunk_.get(), kReadChunk) : 0;
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            splitter_.Write(std::string_view(chunk_.get(), static_cast<std::size_t>(n)));
        }
        return splitter_.TakeComplete();
    }
    // For use once the run has ended: it also hands out a last line that has no line feed, which
    // before then might still have been growing.
    Lines Finish() {
        Lines lines = ReadMore();
        for (const auto line : splitter_.Finish()) lines.push_back(line);
        return lines;
    }

  private:
    platform::UniqueFd fd_;
    std::unique_ptr<char[]> chunk_;
    LineSplitter splitter_;
};

// Server-Sent Events: one event a line, its index as the id, from the one after Last-Event-ID;
// then an "end" event with the record.
void streamOutput(ResponseWriter& w, const Request& r, const RunStore& store,
                  const std::string& id) {
    std::uint64_t first = 0;
    if (const std::string_view last = r.msg["Last-Event-ID"]; !last.empty()) {
        if (const auto n = platform::ParseDecimal(last)) first = *n + 1;
    }
    w.Header().set(http::field::content_type, "text/event-stream");
    w.Header().set(http::field::cache_control, "no-store");
    w.SetStreamBody(
        {platform::StreamBody::kUntilClose, [&store, id, first](platform::BodySink& sink) {
             const std::shared_ptr<LiveRun> live = store.Live(id);
             OutputReader reader(store.OutputPath(id));
             // Counts lines from the start of the file, skipped ones included, so that a line
             // keeps the same id across reconnections.
             std::uint64_t index = 0;
             std::string events;
             const auto send = [&](const Lines& lines) {
                 events.clear();
                 for (const auto line : lines) {
                     if (index >= first) {
                         events += "id: " + std::to_string(index) + "\ndata: ";
                         events += line;
                         events += "\n\n";
                     }
                     ++index;
                 }
                 // A batch with nothing to send counts as success without a write; a failed write
                 // returns false, which ends the stream.
                 return events.empty() || sink.Write(events);
             };
             for (;;) {
                 // Taken before the file is read, so that output arriving after the read moves the
                 // count past seen and WaitChange returns at once. Taken afterwards, such a change
                 // could go unnoticed until the next one or the heartbeat.
                 const std::uint64_t seen = live ? live->ChangeCount() : 0;
                 if (!send(reader.ReadMore())) return false;
                 const auto record = store.Get(id);
                 if (!record || record->Ended() || !live) {
                     // Reads once more, because the run may have written its last lines between
                     // the read above and the moment its record was seen as ended. A run with no
                     // live handle also leaves here on the first pass, since nothing would signal
                     // further growth.
                     if (!send(reader.Finish())) return false;
                     const std::string end =
                         "event: end\ndata: " + (record ? record->Json() : "{}") + "\n\n";
                     return sink.Write(end);
                 }
                 // An unchanged count means the wait timed out. A line starting with a colon is a
                 // comment in Server-Sent Events, so clients ignore it, while a failed write ends
                 // the stream.
                 if (live->WaitChange(seen, kHeartbeat) == seen && !sink.Write(": heartbeat\n\n")) {
                     return false;
                 }
             }
         }});
}

void runOutput(ResponseWriter& w, const Request& r, const RunStore& store,
               const RunRecord& record) {
    if (!record.outputKept) {
        writeError(w, 404, "the output of this run is no longer kept");
        return;
    }
    if (std::string_view(r.msg[http::field::accept]).find("text/event-stream") !=
        std::string_view::npos) {
        streamOutput(w, r, store, record.id);
        return;
    }
    platform::UniqueFd fd(::open(store.OutputPath(record.id).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // The file can be gone even though the record said it was kept, as the record is a copy taken
    // earlier; the reply is then the same 404.
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        writeError(w, 404, "the output of this run is no longer kept");
        return;
    }
    w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
    w.Header().set(http::field::cache_control, "no-store");
    // What has been written so far; a running run's output grows after it.
    w.SetFileBody({std::move(fd), 0, static_cast<std::uint64_t>(st.st_size)});
}

// While /firstinstaller is open anyone may run its actions and read their output there, so its
// own runs can be read without the token: the wizard has none, yet must learn how a start ended.
bool openWithoutToken(const std::optional<RunRecord>& record) {
    return record && record->origin.endpoint == "/firstinstaller" && FirstInstallOpenNow();
}

}  // namespace

platform::Handler RunsApi(RunStore& store) {
    return [&store](ResponseWriter& w, Request& r) {
        const platform::Values values = platform::ParseForm(r);
        std::string_view rest = r.path;
        // The min keeps remove_prefix within the view, as removing more than its size is undefined
        // behaviour.
        rest.remove_prefix(std::min(rest.size(), std::string_view("/runs").size()));
        if (rest.empty() || rest == "/") {
            if (allowed(w, r, values)) listRuns(w, store, values);
            return;
        }
        rest.remove_prefix(1);
        // For "/runs/ab12/output" the id is "ab12" and the remainder "/output". Without a second
        // slash the whole rest is the id; a bare trailing slash leaves "/", which gets the 404
        // below.
        const auto slash = rest.find('/');
        const std::string id(rest.substr(0, slash));
        const std::string_view what =
            slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        const auto record = store.Get(id);
        // A run that is not open is refused before anything about it, even whether it exists.
        if (!openWithoutToken(record) && !allowed(w, r, values)) return;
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

}  // namespace common
