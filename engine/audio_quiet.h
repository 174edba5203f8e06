#pragma once

namespace norvale {

// Keeps the audio back-ends' probing chatter (ALSA configuration errors, JACK
// "cannot connect to server") off stderr. Idempotent; call before Pa_Initialize.
void silence_audio_backends();

}  // namespace norvale
