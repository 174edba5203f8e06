#include "standin/deepgram_ear.h"

#include <cmath>
#include <sstream>

#include "standin/deepgram.h"

namespace norvale::standin {

DeepgramEar::DeepgramEar(std::vector<std::string> script) {
    for (const auto& sentence : script) {
        std::istringstream in(sentence);
        for (std::string w; in >> w;) words_.push_back(w);
    }
}

std::vector<std::string> DeepgramEar::hear(std::string_view pcm) {
    std::vector<std::string> out;
    carry_.insert(carry_.end(), pcm.begin(), pcm.end());
    constexpr std::size_t FRAME_BYTES = FRAME_SAMPLES * 2;
    std::size_t used = 0;
    for (; carry_.size() - used >= FRAME_BYTES; used += FRAME_BYTES) {
        double sum = 0.0;
        for (std::size_t i = used; i < used + FRAME_BYTES; i += 2) {
            const auto v = static_cast<std::int16_t>(carry_[i] | (carry_[i + 1] << 8));
            sum += static_cast<double>(v) * v;
        }
        const double rms = std::sqrt(sum / FRAME_SAMPLES) / 32768.0;
        frame(rms >= VOICED_RMS, out);
    }
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(used));
    return out;
}

void DeepgramEar::frame(bool voiced, std::vector<std::string>& out) {
    const long f = frame_++;
    if (voiced) {
        if (!in_word_) current_.start = f;
        in_word_ = true;
        last_voiced_ = f;
    } else if (in_word_ && f - last_voiced_ >= BRIDGE_FRAMES) {
        close_word();
    }
    const long heard = f + 1;
    if (!window_words_.empty() && !in_word_ &&
        heard - window_words_.back().end >= ENDPOINT_FRAMES) {
        out.push_back(message(true, true, heard));
    } else if (window_words_.empty() && !in_word_ &&
               heard - window_start_ >= SILENT_WINDOW_FRAMES) {
        out.push_back(message(true, false, heard));
    } else if (!window_words_.empty() && heard - last_interim_ >= INTERIM_FRAMES) {
        out.push_back(message(false, false, heard));
        last_interim_ = heard;
    }
}

void DeepgramEar::close_word() {
    in_word_ = false;
    current_.end = last_voiced_ + 1;
    if (current_.end - current_.start < MIN_WORD_FRAMES) return;
    window_words_.push_back(current_);
    window_texts_.push_back(next_word());
}

std::string DeepgramEar::next_word() {
    if (words_.empty()) return "word";
    return words_[next_++ % words_.size()];
}

std::string DeepgramEar::message(bool is_final, bool speech_final, long window_end) {
    std::string text;
    std::vector<deepgram::WordTime> times;
    for (std::size_t i = 0; i < window_words_.size(); ++i) {
        text += (i ? " " : "") + window_texts_[i];
        times.push_back({window_words_[i].start / 100.0, window_words_[i].end / 100.0});
    }
    std::string msg = deepgram::results(text, is_final, speech_final, window_start_ / 100.0,
                                        (window_end - window_start_) / 100.0, times);
    if (is_final) {  // the next window begins where this one ends
        window_start_ = window_end;
        last_interim_ = window_end;
        window_words_.clear();
        window_texts_.clear();
    }
    return msg;
}

std::vector<std::string> DeepgramEar::finish() {
    std::vector<std::string> out;
    if (in_word_) close_word();
    if (!window_words_.empty()) out.push_back(message(true, true, frame_));
    return out;
}

}  // namespace norvale::standin
