// OpenAI Realtime events (one per line) through the recognizer's receiver.

#include "engine/stt_parts.h"
#include "tests/fuzz/fuzz_support.h"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static OpenAIRealtimeSTT stt("fuzz-key", "ko");
    stt.on_segment = [](const std::string& text, std::optional<double>, std::optional<double>) {
        fuzz::abort_if_empty(text);
    };
    RealtimeTranscript transcript(
        stt, {[](const std::string&) {}, fuzz::abort_if_empty, [](const RunStatus&) {}});
    for (auto frame : fuzz::lines_of(fuzz::text_of(data, size))) {
        try {
            transcript.handle(frame);
        } catch (const SttError&) {  // the run ends with this message
        }
    }
    return 0;
}
