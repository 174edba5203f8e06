#pragma once
// A recognizer run on a loop thread against a stand-in on loopback, with the
// callbacks recorded as one ordered list of events.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/i18n.h"
#include "engine/audio_queue.h"
#include "engine/stt.h"
#include "net/loop.h"
#include "standin/server.h"
#include "tests/support/loop_runner.h"
#include "ui/run_texts.h"

namespace norvale::test {

// "partial:…", "final:…", "status:…", "segment:…@1.0-3.3" or "segment:…@-".
struct Events {
    std::vector<std::string> all;

    static std::string secs(std::optional<double> v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f", *v);
        return buf;
    }
    void wire(Recognizer& stt) {
        stt.on_segment = [this](const std::string& text, std::optional<double> start,
                                std::optional<double> end) {
            all.push_back("segment:" + text + "@" +
                          (start && end ? secs(start) + "-" + secs(end) : std::string("-")));
        };
    }
    TextCallback partial() {
        return [this](const std::string& s) { all.push_back("partial:" + s); };
    }
    TextCallback final() {
        return [this](const std::string& s) { all.push_back("final:" + s); };
    }
    // Status values as the panel words them.
    StatusCallback status() {
        return [this](const RunStatus& s) { all.push_back("status:" + run_status_text(s)); };
    }
    // Everything but the connecting / connected lines.
    std::vector<std::string> text() const {
        std::vector<std::string> out;
        for (const auto& e : all) {
            if (e != "status:" + t("st.connecting") && e != "status:" + t("st.connected")) {
                out.push_back(e);
            }
        }
        return out;
    }
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& e : all) {
            if (e.rfind("status:", 0) == 0) out.push_back(e.substr(7));
        }
        return out;
    }
};

// A chunk of 640 samples whose bytes tell chunks apart.
inline AudioChunk test_chunk(int n) {
    AudioChunk c(1280);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(n * 7 + i);
    return c;
}

class SttRun : public ::testing::Test {
  protected:
    // Queues `chunks` chunks, then (when `end`) the end-of-audio marker, the
    // way the pipeline's audio intake does: by posting to the loop.
    void feed(int chunks, bool end = true) {
        for (int i = 0; i < chunks; ++i) {
            net::post_step(loop.executor(), [this, i] { queue->push(test_chunk(i)); });
        }
        if (end) net::post_step(loop.executor(), [this] { queue->push_end(); });
    }

    // One run on a fresh queue (fed afterwards by `feed`); its failure is rethrown.
    void run(Recognizer& stt, int chunks, bool end = true) {
        queue = std::make_unique<AudioQueue>(loop.executor());
        events = {};
        events.wire(stt);
        feed(chunks, end);
        run_on(loop, stt.run(*queue, events.partial(), events.final(), events.status()));
    }

    standin::Server server;  // first: the client must trust its authority
    net::LoopThread loop{"caption-pipeline"};
    std::unique_ptr<AudioQueue> queue;
    Events events;
};

}  // namespace norvale::test
