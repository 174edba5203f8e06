#include "engine/audio_quiet.h"

#include <cstring>
#include <initializer_list>

#if defined(__linux__)
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#endif

namespace norvale {

#if defined(__linux__)
namespace {

void ignore_alsa(const char*, int, const char*, int, const char*, ...) {}
void ignore_jack(const char*) {}

}  // namespace

void silence_audio_backends() {
    snd_lib_error_set_handler(&ignore_alsa);
    // libjack comes in through PortAudio when its JACK host API is built in;
    // looked up at run time so a PortAudio without JACK needs nothing.
    using SetFn = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
        if (void* sym = dlsym(RTLD_DEFAULT, name)) reinterpret_cast<SetFn>(sym)(&ignore_jack);
}
void skip_playback_only_plugins() {
    if (snd_config_update() < 0 || !snd_config) return;
    snd_config_t* pcms = nullptr;
    if (snd_config_search(snd_config, "pcm", &pcms) < 0) return;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, pcms) {
        snd_config_t* device = snd_config_iterator_entry(i);
        snd_config_t* type = nullptr;
        const char* name = nullptr;
        if (snd_config_search(device, "type", &type) >= 0 &&
            snd_config_get_string(type, &name) >= 0 && std::strcmp(name, "a52") == 0)
            snd_config_delete(device);
    }
}
#else
void silence_audio_backends() {}
void skip_playback_only_plugins() {}
#endif

}  // namespace norvale
