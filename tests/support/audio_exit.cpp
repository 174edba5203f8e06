// Linked into the test programs that use the audio engine: they end only once
// no device probe is half done. A process that ends inside one leaves JACK's
// shared metadata lock taken, and every later probe on the machine hangs. The
// probes run on the task runner, which the end joins (as the program's does).
#include <gtest/gtest.h>

#include "app/workers.h"
#include "net/https.h"

namespace {

class AudioExit : public ::testing::Environment {
  public:
    void TearDown() override {
        norvale::net::cancel_all_requests();
        norvale::task_runner().join_all();
    }
};

[[maybe_unused]] auto* const audio_exit = ::testing::AddGlobalTestEnvironment(new AudioExit);

}  // namespace
