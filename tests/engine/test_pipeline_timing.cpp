// Cue timing against speech whose word onsets are known: words spoken one by
// one with espeak-ng and joined with exact silences, played through the
// real-time microphone to a Deepgram stand-in that times the words from the
// audio it receives and opens each result window in the silence before them.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QStringList>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "tests/engine/pipeline_fixture.h"

namespace norvale {
namespace {

using test::PipelineTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int RATE = 16000;
constexpr std::int16_t LANDMARK = 2000;  // clearly speech, clear of any rounding on the way

// posix_spawn rather than QProcess: ThreadSanitizer can't follow the clone()
// that QProcess forks with.
bool run_tool(const QString& program, const QStringList& args) {
    std::vector<std::string> argv{program.toStdString()};
    for (const auto& a : args) argv.push_back(a.toStdString());
    std::vector<char*> ptrs;
    for (auto& a : argv) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, ptrs[0], &actions, nullptr, ptrs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::int16_t> read_samples(const fs::path& raw) {
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                           (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    return out;
}

// One word spoken on its own, trimmed at both ends: its first sample is the onset.
std::vector<std::int16_t> speak(const std::string& word, const fs::path& dir) {
    const auto wav = QString::fromStdString((dir / (word + ".wav")).string());
    const auto raw = dir / (word + ".raw");
    if (!run_tool("espeak-ng", {"-v", "en", "-w", wav, QString::fromStdString(word)}) ||
        !run_tool("sox", {wav,       "-r",      "16000",
                          "-c",      "1",       "-b",
                          "16",      "-e",      "signed-integer",
                          "-t",      "raw",     QString::fromStdString(raw.string()),
                          "silence", "1",       "0.005",
                          "1%",      "reverse", "silence",
                          "1",       "0.005",   "1%",
                          "reverse"}))
        return {};
    return read_samples(raw);
}

std::vector<std::string> words_of(const std::string& sentence) {
    std::vector<std::string> out;
    std::istringstream in(sentence);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::string bare(std::string w) {
    while (!w.empty() && std::ispunct(static_cast<unsigned char>(w.back()))) w.pop_back();
    return w;
}

class CueTiming : public PipelineTest {
  protected:
    struct Clip {
        std::vector<std::int16_t> samples;
        std::size_t landmark = 0;  // first sample at LANDMARK or louder
    };

    // The words of `sentences`, each with `word_gap` s of silence after it and
    // `sentence_gaps[i]` s more after sentence i; `lead` s before the first.
    std::vector<std::int16_t> compose(const std::vector<std::string>& sentences,
                                      const std::vector<double>& sentence_gaps, double lead,
                                      double word_gap) {
        std::vector<std::int16_t> out(static_cast<std::size_t>(lead * RATE), 0);
        for (std::size_t s = 0; s < sentences.size(); ++s) {
            for (const auto& w : words_of(sentences[s])) {
                Clip clip{speak(bare(w), dir.path()), 0};
                while (clip.landmark < clip.samples.size() &&
                       std::abs(clip.samples[clip.landmark]) < LANDMARK)
                    ++clip.landmark;
                if (clip.landmark == clip.samples.size()) return {};
                out.insert(out.end(), clip.samples.begin(), clip.samples.end());
                out.insert(out.end(), static_cast<std::size_t>(word_gap * RATE), 0);
                clips.push_back(std::move(clip));
            }
            out.insert(out.end(), static_cast<std::size_t>(sentence_gaps[s] * RATE), 0);
        }
        return out;
    }

    // Each word's onset and end in seconds of the connection's audio, found at
    // its landmark in what the stand-in received: a block lost or delayed on
    // the way moves the words after it, and so does their truth.
    std::vector<std::pair<double, double>> word_spans(const std::vector<std::int16_t>& heard,
                                                      double word_gap) const {
        std::vector<std::pair<double, double>> spans;
        std::size_t cursor = 0;
        for (const auto& clip : clips) {
            while (cursor < heard.size() && std::abs(heard[cursor]) < LANDMARK) ++cursor;
            if (cursor == heard.size()) break;
            const auto onset = static_cast<double>(cursor - std::min(cursor, clip.landmark));
            const double end = onset + static_cast<double>(clip.samples.size());
            spans.push_back({onset / RATE, end / RATE});
            cursor = static_cast<std::size_t>(end + word_gap * RATE / 2);
        }
        return spans;
    }

    test::TempDir dir;
    std::vector<Clip> clips;
};

TEST_F(CueTiming, EachCueStartsAtItsFirstSpokenWord) {
    const std::vector<std::string> sentences = {"Mary made lemon jam.", "Ben and Anna ran on.",
                                                "Mom loved a big boat."};
    // Silence after each sentence (beyond the word gap). The result window of the
    // next sentence then opens 0.6 s and 1.1 s before its first word; the first
    // sentence's window opens wherever the stand-in's silent windows left off.
    const std::vector<double> gaps = {0.75, 1.25, 1.5};
    constexpr double WORD_GAP = 0.25;
    const auto speech = compose(sentences, gaps, 0.6, WORD_GAP);
    ASSERT_FALSE(speech.empty()) << "espeak-ng or sox failed";
    const auto raw = dir.path() / "speech.raw";
    test::write_bytes(raw, std::string(reinterpret_cast<const char*>(speech.data()),
                                       speech.size() * sizeof(std::int16_t)));

    deepgram.hear(sentences);
    start();
    // Played once the capture delivers, so no word falls before the first block.
    ASSERT_TRUE(
        deepgram.wait_for([](const auto& c) { return !c.empty() && c[0].audio_bytes > 0; }, 30s));
    test::SpeechPlayer player(raw.string());
    ASSERT_TRUE(player.playing());
    ASSERT_TRUE(until([&] { return log.segments.size() >= sentences.size(); }, 60s));
    stop_and_finish();

    const auto conns = deepgram.connections();
    ASSERT_EQ(conns.size(), 1u) << "one connection: its audio starts at the session's start";
    std::string bytes;
    for (const auto& f : conns[0].frames)
        if (f.binary) bytes += f.data;
    std::vector<std::int16_t> heard(bytes.size() / 2);
    std::memcpy(heard.data(), bytes.data(), heard.size() * 2);
    const auto spans = word_spans(heard, WORD_GAP);
    ASSERT_EQ(spans.size(), clips.size()) << "every word reached the stand-in";

    ASSERT_EQ(log.segments.size(), sentences.size());
    std::size_t first = 0;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        const auto& cue = log.segments[i];
        SCOPED_TRACE(cue.text);
        EXPECT_EQ(cue.text, sentences[i]);
        const std::size_t last = first + words_of(sentences[i]).size() - 1;
        const double early = spans[first].first - cue.start;
        std::cout << "cue " << i + 1 << ": starts " << std::lround(early * 1000)
                  << " ms before its first word, ends "
                  << std::lround((cue.end - spans[last].second) * 1000)
                  << " ms after its last word\n";
        EXPECT_LE(std::abs(cue.start - spans[first].first), 0.2);
        EXPECT_LE(std::abs(cue.end - spans[last].second), 0.2);
        first = last + 1;
    }
    expect_timeline();
}

}  // namespace
}  // namespace norvale
