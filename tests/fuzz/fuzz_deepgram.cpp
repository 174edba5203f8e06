// Deepgram's messages (one per line) through the recognizer's receiver:
// results partial and final, utterance ends, metadata, errors, any bytes.
#include <chrono>

#include "engine/stt_parts.h"
#include "tests/fuzz/fuzz_support.h"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static DeepgramSTT stt("fuzz-key", "ko");
    // Each message arrives a second after the one before, so the sentence-length
    // bound takes part too.
    static std::chrono::steady_clock::time_point now;
    stt.clock = [] { return now += std::chrono::seconds(1); };
    stt.on_segment = [](const std::string& text, std::optional<double>, std::optional<double>) {
        fuzz::abort_if_empty(text);
    };
    DeepgramTranscript transcript(
        stt, {[](const std::string&) {}, fuzz::abort_if_empty, [](const RunStatus&) {}});
    for (auto frame : fuzz::lines_of(fuzz::text_of(data, size))) {
        try {
            transcript.handle(frame);
        } catch (const SttError&) {  // the run ends with this message
        }
    }
    transcript.flush();
    return 0;
}
