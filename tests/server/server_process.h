#pragma once
// The real norvale-server executable in a child process: its configuration in a
// temporary file, its JSON-lines log read from its standard output.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvale::test {

class ServerProcess {
  public:
    // Starts NORVALE_SERVER_EXE with `config` written to a file and `env` added
    // to this process's environment.
    ServerProcess(const nlohmann::json& config, std::map<std::string, std::string> env = {},
                  std::vector<std::string> extra_args = {}) {
        config_path_ =
            std::filesystem::temp_directory_path() / ("norvale-server-" + std::to_string(getpid()) +
                                                      "-" + std::to_string(counter()++) + ".json");
        std::ofstream(config_path_) << config.dump();
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
        }
        for (const auto& [k, v] : env)
            if (!v.empty()) envs.push_back(k + "=" + v);
        std::vector<std::string> args{NORVALE_SERVER_EXE};
        for (auto& a : extra_args) args.push_back(a);
        args.push_back(config_path_.string());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        fd_ = out[0];
        reader_ = std::thread([this] { read_all(); });
    }

    ~ServerProcess() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            wait_exit(std::chrono::seconds(10));
        }
        if (reader_.joinable()) reader_.join();
        close(fd_);
        std::filesystem::remove(config_path_);
    }

    // The port from the "listening" line; nullopt when the process ended or
    // `timeout` passed first.
    std::optional<int> port(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& line : lines()) {
                const auto j = nlohmann::json::parse(line, nullptr, false);
                if (j.is_object() && j.value("event", "") == "listening")
                    return j["port"].get<int>();
            }
            if (ended()) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    std::string url() { return "http://127.0.0.1:" + std::to_string(port().value_or(0)); }

    void signal(int sig) { kill(pid_, sig); }
    pid_t pid() const { return pid_; }

    // The exit code, or nullopt when it has not ended within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!exited_) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                if (reader_.joinable()) reader_.join();  // everything it wrote is read
                break;
            }
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return code_;
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t nl; (nl = output_.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(output_.substr(start, nl - start));
        return out;
    }
    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }

  private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    bool ended() {
        std::lock_guard lock(mutex_);
        return eof_;
    }
    void read_all() {
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard lock(mutex_);
            output_.append(buf, static_cast<std::size_t>(n));
        }
        std::lock_guard lock(mutex_);
        eof_ = true;
    }

    std::filesystem::path config_path_;
    pid_t pid_ = -1;
    int fd_ = -1;
    bool exited_ = false;
    int code_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
    bool eof_ = false;
};

}  // namespace norvale::test
