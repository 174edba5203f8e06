#pragma once

namespace norvale {

// Keeps the audio back-ends' probing chatter (ALSA configuration errors, JACK
// "cannot connect to server") off stderr. Idempotent; call before Pa_Initialize.
void silence_audio_backends();

// Takes the AC-3 encoder devices (ALSA plugin type "a52") out of this process's
// copy of the ALSA configuration, since PortAudio probes every device the
// configuration names. The encoder only plays, so no input goes missing, but
// probing it loads libavcodec with all its codec libraries: about 14 MB of
// resident memory and 150 ms per initialisation. Call right before each
// Pa_Initialize (a PortAudio termination drops the configuration), under the
// PortAudio lock.
void skip_playback_only_plugins();

}  // namespace norvale
