#pragma once
// A PulseAudio daemon of a test's own, on a socket in a folder of its own, so
// a test may switch its defaults, add and remove devices, and kill it and
// start it again without touching the test session's. Sounds are played into
// its sinks with pacat, at real time.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace norvale::test {

// Starts `args` (no shell) with the environment plus `env`, its stderr (and
// stdout unless `out` is given) to /dev/null; -1 when it could not be started.
inline pid_t spawn(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, int out = -1) {
    std::vector<std::string> vars, a = args;
    for (char** e = environ; *e; ++e) vars.push_back(*e);
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    for (auto& x : a) argv.push_back(x.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&fa, out, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Runs a program with `args` and returns its exit status and what it wrote to
// stdout; -1 as the status when it could not be started.
inline std::pair<int, std::string> run_program(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {-1, {}};
    const pid_t pid = spawn(args, {}, out[1]);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while (pid > 0 && (n = ::read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    if (pid <= 0) return {-1, {}};
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// A child process stopped when this goes.
class Child {
  public:
    Child() = default;
    Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
        : pid_(spawn(args, env)) {}
    ~Child() { stop(SIGTERM); }
    Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
    Child& operator=(Child&& o) noexcept {
        stop(SIGTERM);
        pid_ = std::exchange(o.pid_, -1);
        return *this;
    }
    bool running() const { return pid_ > 0; }
    void stop(int sig) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

// Plays `raw` (16 kHz mono s16) into `sink` of the daemon at `server`, at real
// time, until the child goes.
inline Child play_into(const std::string& server, const std::string& sink,
                       const std::filesystem::path& raw) {
    return Child({"pacat", "--server=" + server, "--playback", "--device=" + sink, "--raw",
                  "--rate=16000", "--channels=1", "--format=s16le", raw.string()},
                 {});
}

// `seconds` of a sine at `hz` (amplitude 8000) as raw 16 kHz mono s16 in `path`.
inline void write_tone(const std::filesystem::path& path, double hz, double seconds) {
    std::vector<std::int16_t> s(static_cast<std::size_t>(16000 * seconds));
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::int16_t>(8000 *
                                         std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * 2));
}

class PulseServer {
  public:
    PulseServer() : address_("unix:" + (dir_.path() / "native").string()) {
        std::filesystem::create_directories(dir_.path() / "run");
        start();
    }

    // Starts the daemon (again); false when it does not answer within 10 s.
    bool start() {
        // Off the session bus: only one daemon there may own PulseAudio's name.
        daemon_ = Child(
            {"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "pulseaudio", "-n", "--daemonize=no",
             "--exit-idle-time=-1", "--use-pid-file=no", "--system=no", "--disable-shm=yes", "-L",
             "module-native-protocol-unix auth-anonymous=1 socket=" +
                 (dir_.path() / "native").string()},
            {{"PULSE_RUNTIME_PATH", (dir_.path() / "run").string()},
             {"PULSE_STATE_PATH", (dir_.path() / "run").string()}});
        for (int i = 0; i < 200; ++i) {
            if (pactl({"info"}).first == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The daemon dies at once, as in a crash.
    void kill() { daemon_.stop(SIGKILL); }

    const std::string& address() const { return address_; }

    std::pair<int, std::string> pactl(std::vector<std::string> args) const {
        args.insert(args.begin(), {"pactl", "--server=" + address_});
        return run_program(args);
    }
    // Loads a module; its index, or -1.
    int load(const std::string& module, const std::vector<std::string>& args) const {
        std::vector<std::string> a = {"load-module", module};
        a.insert(a.end(), args.begin(), args.end());
        const auto [rc, out] = pactl(a);
        return rc == 0 ? std::atoi(out.c_str()) : -1;
    }
    // An output named `name`, described as `description`.
    int add_sink(const std::string& name, const std::string& description) const {
        return load("module-null-sink",
                    {"sink_name=" + name, "rate=16000", "channels=1", "format=s16le",
                     "sink_properties='device.description=\"" + description + "\"'"});
    }
    // An input named `name` that hears what is played into the sink `feed`.
    int add_source(const std::string& name, const std::string& description,
                   const std::string& feed) const {
        return load("module-remap-source",
                    {"source_name=" + name, "master=" + feed + ".monitor",
                     "source_properties='device.description=\"" + description + "\"'"});
    }
    bool unload(int module) const {
        return pactl({"unload-module", std::to_string(module)}).first == 0;
    }

    // Plays `raw` (16 kHz mono s16) into `sink` at real time until the child goes.
    Child play(const std::string& sink, const std::filesystem::path& raw) const {
        return play_into(address_, sink, raw);
    }

    const std::filesystem::path& dir() const { return dir_.path(); }

  private:
    TempDir dir_;
    std::string address_;
    Child daemon_;
};

}  // namespace norvale::test
