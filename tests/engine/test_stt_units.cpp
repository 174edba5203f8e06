// The recognizers' socket-free parts: text helpers, the audio queue, the
// resampler and the recognizer choice.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "app/config.h"
#include "engine/audio_queue.h"
#include "engine/resample.h"
#include "engine/run_config.h"
#include "engine/stt.h"
#include "engine/stt_parts.h"
#include "engine/utf8.h"
#include "net/loop.h"
#include "tests/support/loop_runner.h"
#include "tests/support/temp_dir.h"

namespace norvale {
namespace {

namespace asio = boost::asio;
using test::run_on;
using test::ScopedEnv;

TEST(Utf8, CountsCodePointsAndTrimsUnicodeSpace) {
    EXPECT_EQ(count_code_points("abc"), 3u);
    EXPECT_EQ(count_code_points("한국어"), 3u);
    EXPECT_EQ(count_code_points("é😀。"), 3u);
    EXPECT_EQ(trim_space(" \t\u00A0\u3000안녕\u3000 \n"), "안녕");
    EXPECT_EQ(trim_space_right("  a b.\u2003"), "  a b.");
    EXPECT_EQ(trim_space("\u3000\u00A0 "), "");
    EXPECT_EQ(trim_space("。"), "。");  // a sentence end is no space
}

AudioChunk tagged(std::uint8_t tag) {
    return AudioChunk(1280, tag);
}

TEST(AudioQueue, KeepsTheNewest200EntriesAndEndsWithTheMarker) {
    net::LoopThread loop("t");
    AudioQueue queue(loop.executor());
    auto work = [&]() -> asio::awaitable<std::vector<int>> {
        for (int i = 0; i < 205; ++i) queue.push(tagged(static_cast<std::uint8_t>(i)));
        queue.push_end();  // the 206th entry: the oldest goes again
        EXPECT_EQ(queue.size(), AudioQueue::MAX_ENTRIES);
        std::vector<int> tags;
        while (auto chunk = co_await queue.pop()) tags.push_back((*chunk)[0]);
        co_return tags;
    };
    auto tags = run_on(loop, work());
    ASSERT_EQ(tags.size(), 199u);
    EXPECT_EQ(tags.front(), 6);
    EXPECT_EQ(tags.back(), 204);
}

TEST(AudioQueue, AReaderWaitsForStepsPostedFromAnotherThread) {
    net::LoopThread loop("t");
    AudioQueue queue(loop.executor());
    auto reader = [&]() -> asio::awaitable<int> {
        int n = 0;
        while (co_await queue.pop()) ++n;
        co_return n;
    };
    std::thread audio([&] {
        for (int i = 0; i < 50; ++i) {
            net::post_step(loop.executor(), [&queue] { queue.push(tagged(1)); });
        }
        net::post_step(loop.executor(), [&queue] { queue.push_end(); });
    });
    EXPECT_EQ(run_on(loop, reader()), 50);
    audio.join();
}

TEST(AudioQueue, ACancelledReaderLeavesTheQueueUsable) {
    net::LoopThread loop("t");
    AudioQueue queue(loop.executor());
    auto reader = [&]() -> asio::awaitable<void> { co_await queue.pop(); };
    auto race = [&]() -> asio::awaitable<std::size_t> {
        std::size_t first =
            co_await net::first_to_end(reader(), net::sleep_for(std::chrono::milliseconds(1)));
        queue.push(tagged(9));
        auto next = co_await queue.pop();
        EXPECT_EQ((*next)[0], 9);
        co_return first;
    };
    EXPECT_EQ(run_on(loop, race()), 1u);
}

std::vector<std::int16_t> sine(double hz, double rate, std::size_t n, double amplitude,
                               double delay = 0) {
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::int16_t>(
            std::lround(amplitude * std::sin(2 * std::numbers::pi * hz *
                                             (static_cast<double>(i) - delay) / rate)));
    }
    return out;
}

TEST(Resampler, GivesThreeHalvesTheSamplesWhateverTheChunking) {
    const auto signal = sine(440, 16000, 6400, 12000);
    Resampler16kTo24k whole;
    std::vector<std::int16_t> at_once;
    whole.process(signal, at_once);
    EXPECT_EQ(at_once.size(), 9600u);

    for (std::size_t chunk : {640u, 17u, 333u, 1u}) {
        SCOPED_TRACE(chunk);
        Resampler16kTo24k r;
        std::vector<std::int16_t> pieces;
        for (std::size_t i = 0; i < signal.size(); i += chunk) {
            r.process(std::span(signal).subspan(i, std::min(chunk, signal.size() - i)), pieces);
        }
        EXPECT_EQ(pieces, at_once);  // state carried across chunks
    }
    Resampler16kTo24k r;
    std::vector<std::int16_t> out;
    r.process(std::span(signal).first(640), out);
    EXPECT_EQ(out.size(), 960u);
}

TEST(Resampler, InterpolatesTheSignalRatherThanRepeatingSamples) {
    // Tones of the speech band come out as the same tone at 24 kHz, delayed by
    // the filter's half length (35.5 upsampled steps = 17.75 outputs).
    for (double hz : {300.0, 1000.0, 3400.0, 6000.0}) {
        SCOPED_TRACE(hz);
        Resampler16kTo24k r;
        std::vector<std::int16_t> out;
        r.process(sine(hz, 16000, 3200, 10000), out);
        const auto ideal = sine(hz, 24000, out.size(), 10000, 17.75);
        double signal_power = 0, error_power = 0;
        for (std::size_t i = 100; i < out.size(); ++i) {
            signal_power += double(ideal[i]) * ideal[i];
            error_power += double(out[i] - ideal[i]) * (out[i] - ideal[i]);
        }
        EXPECT_GT(10 * std::log10(signal_power / error_power), 40.0);  // dB
    }
}

TEST(Resampler, FullScaleInputSaturatesInsteadOfWrappingAround) {
    std::vector<std::int16_t> square;
    for (int i = 0; i < 1600; ++i) square.push_back((i / 200) % 2 ? -32768 : 32767);
    Resampler16kTo24k r;
    std::vector<std::int16_t> out;
    r.process(square, out);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int in_sample = square[std::min<std::size_t>(i * 2 / 3, square.size() - 1)];
        const std::size_t phase = (i * 2 / 3) % 200;
        if (i > 24 && phase > 30 && phase < 170) {  // away from the edges' ringing
            EXPECT_EQ(out[i] > 0, in_sample > 0) << i;
        }
    }
}

TEST(RealtimeAudioEncoder, AppendsTheResampledChunkInBase64) {
    RealtimeAudioEncoder encoder;
    AudioChunk chunk(1280);
    const auto s = sine(1000, 16000, 640, 8000);
    std::memcpy(chunk.data(), s.data(), chunk.size());
    const std::string msg = encoder.append_message(chunk);
    const std::string head = R"({"type":"input_audio_buffer.append","audio":")";
    ASSERT_EQ(msg.substr(0, head.size()), head);
    ASSERT_EQ(msg.substr(msg.size() - 2), "\"}");
    const std::string b64 = msg.substr(head.size(), msg.size() - head.size() - 2);
    EXPECT_EQ(b64.size(), 2560u);  // 1920 bytes
    std::string pcm(b64.size() / 4 * 3, '\0');
    EVP_DecodeBlock(reinterpret_cast<unsigned char*>(pcm.data()),
                    reinterpret_cast<const unsigned char*>(b64.data()),
                    static_cast<int>(b64.size()));
    Resampler16kTo24k r;
    std::vector<std::int16_t> want;
    r.process(s, want);
    EXPECT_EQ(pcm, std::string(reinterpret_cast<const char*>(want.data()), want.size() * 2));
}

TEST(RealtimeTranscript, AnAbsurdlyDeepMessageIsRefusedInsteadOfExhaustingTheStack) {
    OpenAIRealtimeSTT stt("key", "ko");
    std::vector<RunStatus> statuses;
    RealtimeTranscript transcript(stt,
                                  {{}, {}, [&](const RunStatus& s) { statuses.push_back(s); }});
    const std::size_t depth = 300000;
    const std::string deep =
        R"({"type":"error","error":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    EXPECT_THROW(transcript.handle(deep), SttError);
    // Ordinary nesting still gives the error's text.
    transcript.handle(R"({"type":"error","error":{"code":"x","param":[[1]]}})");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].kind, RunStatusKind::service_message);
    EXPECT_NE(statuses[0].detail.find(R"("param":[[1]])"), std::string::npos) << statuses[0].detail;
}

TEST(MakeStt, ChoosesTheProviderAndNeedsItsKey) {
    ScopedEnv no_dg("DEEPGRAM_API_KEY", nullptr);
    ScopedEnv no_oa("OPENAI_API_KEY", nullptr);
    struct Case {
        std::string provider, dg_key, oa_key;
        std::string failure;  // the provider whose key is missing; empty: a recognizer
        bool openai = false;
    };
    const std::string no_openai = "openai";
    const std::string no_deepgram = "deepgram";
    const Case cases[] = {
        {"openai", "dg", "", no_openai},     {"openai", "", "oa", "", true},
        {"deepgram", "", "oa", no_deepgram}, {"something else", "", "oa", no_deepgram},
        {"deepgram", "dg", "", ""},          {"", "dg", "oa", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider + "/" + c.dg_key + "/" + c.oa_key);
        Settings s;
        s.stt_provider = c.provider;
        s.deepgram_api_key = c.dg_key;
        s.openai_api_key = c.oa_key;
        s.source_lang = "es";
        s.deepgram_model = "nova-2";
        s.openai_stt_model = "gpt-4o-transcribe";
        if (!c.failure.empty()) {
            try {
                make_stt(RunConfig::from(s));
                FAIL() << "no failure";
            } catch (const SttError& e) {
                EXPECT_EQ(e.kind, SttFailure::missing_key);
                EXPECT_EQ(e.provider, c.failure);
            }
            continue;
        }
        auto stt = make_stt(RunConfig::from(s));
        EXPECT_EQ(stt->language, "es");
        if (c.openai) {
            ASSERT_NE(dynamic_cast<OpenAIRealtimeSTT*>(stt.get()), nullptr);
            EXPECT_EQ(stt->api_key, "oa");
            EXPECT_EQ(stt->model, "gpt-4o-transcribe");
        } else {
            auto* dg = dynamic_cast<DeepgramSTT*>(stt.get());
            ASSERT_NE(dg, nullptr);
            EXPECT_EQ(stt->api_key, "dg");
            EXPECT_EQ(stt->model, "nova-2");
            EXPECT_EQ(dg->max_segment_chars, 60);
            EXPECT_EQ(dg->max_segment_sec, 4.0);
        }
    }
}

TEST(MakeStt, TheEnvironmentKeyWinsOverTheStoredOne) {
    ScopedEnv dg("DEEPGRAM_API_KEY", "from-env");
    Settings s;
    s.stt_provider = "deepgram";
    s.deepgram_api_key = "stored";
    EXPECT_EQ(make_stt(RunConfig::from(s))->api_key, "from-env");
}

}  // namespace
}  // namespace norvale
