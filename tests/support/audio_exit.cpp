// Linked into the test programs that use the audio engine: they end only once
// no device probe is half done. A process that ends inside one leaves JACK's
// shared metadata lock taken, and every later probe on the machine hangs.
#include <gtest/gtest.h>

#include <chrono>

#include "engine/audio.h"

namespace {

class AudioExit : public ::testing::Environment {
  public:
    void TearDown() override { norvale::hold_audio_for_exit(std::chrono::seconds(10)); }
};

[[maybe_unused]] auto* const audio_exit = ::testing::AddGlobalTestEnvironment(new AudioExit);

}  // namespace
