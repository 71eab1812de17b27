#include "installer/resp.hpp"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "platform/text/json.hpp"
#include "platform/text/local_time.hpp"

namespace installer {

using platform::ResponseWriter;

namespace {

// Local time as "20060102150405" for download names.
std::string compactLocalTime() {
    return platform::FormatLocalTime(std::chrono::system_clock::now(), "%Y%m%d%H%M%S");
}

std::string replyHead(std::int64_t code) {
    return "{\"code\":" + std::to_string(code) + ",\"message\":[";
}

constexpr std::string_view kReplyTail = "]}";
// Replies up to this size are copied into one body; bigger ones are streamed from their blocks.
constexpr std::size_t kInlineReplyBytes = 64 << 10;
// What a big reply hands the connection at a time.
constexpr std::size_t kReplyStepBytes = 256 << 10;

platform::JsonItems encode(const platform::Lines& message) {
    platform::JsonItems items;
    for (const auto line : message) items.push_back(line);
    return items;
}

}  // namespace

std::string TransferStringSliceToJson(std::int64_t code, const platform::Lines& message) {
    const platform::JsonItems items = encode(message);
    std::string out = replyHead(code);
    out.reserve(out.size() + items.Text().size() + kReplyTail.size());
    for (const auto piece : items.Text().Pieces()) out += piece;
    out += kReplyTail;
    return out;
}

void WriteEnvelope(ResponseWriter& w, std::int64_t code, const std::vector<std::string_view>& items,
                   std::shared_ptr<const void> owner) {
    std::string head = replyHead(code);
    std::size_t size = head.size() + kReplyTail.size() + 1;
    for (const auto piece : items) size += piece.size();
    w.WriteHeader(200);
    if (size <= kInlineReplyBytes) {
        head.reserve(size);
        for (const auto piece : items) head += piece;
        head += kReplyTail;
        head += '\n';
        w.Body() = std::move(head);
        return;
    }
    // A big reply is sent from the items' own blocks, never copied whole: it costs its size
    // once, however many requests send it at the same time.
    // A piece at a time, so that a client that reads slowly makes it keep no more than one.
    struct Progress {
        std::string head;
        std::vector<std::string_view> items;
        std::shared_ptr<const void> owner;
        std::size_t next = 0;
        bool began = false;
    };
    auto progress = std::make_shared<Progress>(Progress{std::move(head), items, std::move(owner)});
    w.SetStreamBody({size, [progress](platform::BodySink& sink, const platform::StreamBody::Wake&) {
                         Progress& p = *progress;
                         if (!std::exchange(p.began, true)) {
                             return sink.Write(p.head) ? platform::StreamStep::kMore
                                                       : platform::StreamStep::kFailed;
                         }
                         std::size_t written = 0;
                         while (p.next < p.items.size() && written < kReplyStepBytes) {
                             const auto piece = p.items[p.next++];
                             if (!sink.Write(piece)) return platform::StreamStep::kFailed;
                             written += piece.size();
                         }
                         if (p.next < p.items.size()) return platform::StreamStep::kMore;
                         return sink.Write(kReplyTail) && sink.Write("\n")
                                    ? platform::StreamStep::kEnd
                                    : platform::StreamStep::kFailed;
                     }});
}

void Resp::returnResp(std::optional<unsigned> status) const {
    w.Header().set(platform::http::field::content_type, "application/json;charset=utf-8");
    w.WriteHeader(status.value_or(200));
    const platform::JsonItems items = encode(Message);
    WriteEnvelope(w, Code, items.Text().Pieces(), items.Text().Share());
}

void Resp::returnRespFile() const {
    w.Header().set(platform::http::field::content_type, "application/octet-stream");
    w.Header().set(platform::http::field::content_disposition,
                   "attachment;filename=file_" + compactLocalTime() + ".json");
    w.WriteHeader(200);
    const platform::JsonItems items = encode(Message);
    WriteEnvelope(w, Code, items.Text().Pieces(), items.Text().Share());
}

}  // namespace installer
