#include "net/sse_reader.h"

#include <stdexcept>

namespace norvale::net {

void SseReader::feed(std::string_view bytes, const std::function<void(const SseEvent&)>& on_event) {
    if (started_) return scan(bytes, on_event);
    // The UTF-8 byte-order mark, once at the very start, may come split.
    constexpr std::string_view BOM = "\xEF\xBB\xBF";
    head_.append(bytes);
    if (head_.size() < BOM.size() && BOM.starts_with(head_)) return;
    started_ = true;
    const std::string head = std::move(head_);
    head_.clear();
    std::string_view rest = head;
    if (rest.starts_with(BOM)) rest.remove_prefix(BOM.size());
    scan(rest, on_event);
}

void SseReader::scan(std::string_view bytes, const std::function<void(const SseEvent&)>& on_event) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c != '\r' && c != '\n') continue;
        if (c == '\n' && after_cr_ && i == from && partial_.empty()) {
            // The LF of a CRLF whose CR ended the previous piece.
            after_cr_ = false;
            from = i + 1;
            continue;
        }
        partial_.append(bytes.substr(from, i - from));
        line(partial_, on_event);
        partial_.clear();
        after_cr_ = c == '\r';
        if (after_cr_ && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            after_cr_ = false;
            ++i;
        }
        from = i + 1;
    }
    if (from < bytes.size()) {
        after_cr_ = false;
        partial_.append(bytes.substr(from));
        if (partial_.size() > max_line_)
            throw std::runtime_error("event stream line longer than " + std::to_string(max_line_) +
                                     " bytes");
    }
}

void SseReader::line(std::string_view text, const std::function<void(const SseEvent&)>& on_event) {
    if (text.empty()) {
        if (has_data_) {
            SseEvent ev;
            if (!event_.empty()) ev.event = event_;
            ev.data = std::move(data_);
            ev.id = last_id_;
            on_event(ev);
        }
        event_.clear();
        data_.clear();
        has_data_ = false;
        return;
    }
    if (text.front() == ':') return;  // a comment, e.g. a keep-alive
    const auto colon = text.find(':');
    std::string_view field = text.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) {
        value = text.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
        if (has_data_) data_ += '\n';
        data_.append(value);
        has_data_ = true;
    } else if (field == "event") {
        event_ = std::string(value);
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
    }
    // "retry" and unknown fields are of no use to a reader that reconnects by itself.
}

}  // namespace norvale::net
