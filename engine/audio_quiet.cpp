#include "engine/audio_quiet.h"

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
#else
void silence_audio_backends() {}
#endif

}  // namespace norvale
