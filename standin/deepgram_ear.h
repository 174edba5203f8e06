#pragma once
// The Deepgram stand-in's ear: times words from the audio it receives, as the
// service does, with an energy detector instead of a model. Each detected word
// takes the next word of a script. Result windows tile the audio as the
// service's do: a window ends at an endpoint (400 ms of silence after a word)
// or, holding no word, after 1.2 s of silence, so the window of a sentence
// begins in the silence before it. Word times are seconds of the connection's
// audio.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvale::standin {

class DeepgramEar {
  public:
    // `script`: sentences whose words are handed out in order, cycling.
    explicit DeepgramEar(std::vector<std::string> script);

    // Linear16 mono 16 kHz bytes as received; returns the Results messages due.
    std::vector<std::string> hear(std::string_view pcm);
    // The end of the audio: the window still open, as a final result (if any).
    std::vector<std::string> finish();

    static constexpr int FRAME_SAMPLES = 160;  // 10 ms
    static constexpr double VOICED_RMS = 0.01;
    static constexpr int BRIDGE_FRAMES = 15;    // a shorter gap stays inside a word
    static constexpr int MIN_WORD_FRAMES = 3;   // shorter bursts are clicks
    static constexpr int ENDPOINT_FRAMES = 40;  // endpointing=400
    static constexpr int SILENT_WINDOW_FRAMES = 120;
    static constexpr int INTERIM_FRAMES = 100;

  private:
    struct Word {
        long start = 0;  // frames
        long end = 0;
    };
    void frame(bool voiced, std::vector<std::string>& out);
    void close_word();
    // A Results message of the open window up to `window_end`; a final one closes it.
    std::string message(bool is_final, bool speech_final, long window_end);
    std::string next_word();

    std::vector<std::string> words_;  // the script, word by word
    std::size_t next_ = 0;
    std::vector<std::uint8_t> carry_;  // bytes of an unfinished frame
    long frame_ = 0;                   // frames heard
    long window_start_ = 0;
    long last_interim_ = 0;
    std::vector<Word> window_words_;
    std::vector<std::string> window_texts_;
    bool in_word_ = false;
    Word current_{};
    long last_voiced_ = -1;
};

}  // namespace norvale::standin
