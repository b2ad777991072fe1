// What the debugger's tests share: a phone run with --gdb as a user starts
// it, gdb-multiarch in batch mode on it, a raw client of the remote
// protocol, and reading what gdb printed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include "scenario/scenario.h"
#include "support/phone_fixture.h"

namespace phone::testing {

namespace fs = std::filesystem;

// `phone run SCENARIO --gdb 0 --quiet` as a user starts it, its standard
// output and error in files, and the port it names on standard error. A
// run that outlives the test's patience (two minutes) is killed, and the
// test fails.
class DebuggedRun {
 public:
    DebuggedRun(const fs::path &root, const fs::path &scenario, std::vector<std::string> more = {}) : root_(root) {
        // Made before the fork: the child may only call what is safe there.
        const std::string out_file = root / "phone.out", err_file = root / "phone.err", out = root / "out";
        std::vector<std::string> args = {PHONE_BINARY, "run", scenario, "--out", out, "--quiet", "--gdb", "0"};
        args.insert(args.end(), more.begin(), more.end());
        std::vector<char *> argv;
        for (std::string &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // What an earlier run printed is not this one's.
        fs::remove(out_file);
        fs::remove(err_file);
        pid_ = fork();
        if (pid_ == 0) {
            const int out_fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err_fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out_fd < 0 || err_fd < 0) _exit(127);
            dup2(out_fd, STDOUT_FILENO);
            dup2(err_fd, STDERR_FILENO);
            execv(PHONE_BINARY, argv.data());
            _exit(127);
        }
        const std::regex listening("127\\.0\\.0\\.1:([0-9]+)");
        for (const auto deadline = Clock::now() + kPatience; Clock::now() < deadline && port_ == 0;) {
            std::smatch port;
            const std::string err = Contents(root / "phone.err");
            if (std::regex_search(err, port, listening)) port_ = std::stoi(port[1].str());
            else if (waitpid(pid_, &status_, WNOHANG) == pid_) break;
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~DebuggedRun() {
        if (status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
        }
    }
    DebuggedRun(const DebuggedRun &) = delete;
    DebuggedRun &operator=(const DebuggedRun &) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Whether the run printed text on standard error (waited for).
    bool says(std::string_view text) {
        for (const auto deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
            if (Contents(root_ / "phone.err").find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The run's wait status once it ended.
    int wait() {
        for (const auto deadline = Clock::now() + kPatience; status_ < 0;) {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) break;
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "the run did not end";
                kill(pid_, SIGKILL);
                waitpid(pid_, &status_, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }
    int exit_code() {
        const int status = wait();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // What it printed on standard output, then on standard error.
    std::string printed() const { return Contents(root_ / "phone.out") + Contents(root_ / "phone.err"); }

 private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kPatience{120};
    fs::path root_;
    pid_t pid_ = -1;
    int status_ = -1;
    int port_ = 0;
};

struct Session {
    std::string gdb;    // what gdb printed
    std::string phone;  // what the phone printed on stdout, then stderr
    int phone_status = -1;
};

// gdb-multiarch in batch mode on a running phone: connected, then the
// commands, which may use what the phone printed by then.
inline std::string RunGdb(const fs::path &root, int port, const std::string &commands) {
    const fs::path script = root / "session.gdb";
    // gdb's own defaults otherwise: the server answers at once, --from or not.
    std::ofstream(script) << "set pagination off\nset confirm off\ntarget remote :" << port << "\n" << commands;
    std::string printed;
    FILE *gdb = popen(fmt::format("timeout 600 gdb-multiarch -batch -nx -x '{}' 2>&1", script.string()).c_str(), "r");
    char buffer[4096];
    while (gdb && std::fgets(buffer, sizeof buffer, gdb)) printed += buffer;
    if (gdb) pclose(gdb);
    return printed;
}

// Runs `phone run scenario --gdb 0`, then gdb-multiarch with the commands
// once the phone says where it listens.
inline Session Debug(const fs::path &root, const fs::path &scenario, const std::string &commands,
                     std::vector<std::string> more = {}) {
    Session session;
    DebuggedRun run(root, scenario, std::move(more));
    if (run.port()) session.gdb = RunGdb(root, run.port(), commands);
    session.phone_status = run.exit_code();
    session.phone = run.printed();
    return session;
}

// A client of the remote protocol on a plain socket, as any local program
// may be: it sends what it likes and reads what the server answers.
class RawClient {
 public:
    explicit RawClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) ADD_FAILURE() << "no connection";
    }
    ~RawClient() { close(fd_); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    void send_bytes(std::string_view bytes) {
        for (size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }
    void send_packet(std::string_view payload, bool good_checksum = true) {
        unsigned sum = 0;
        for (unsigned char c : payload) sum += c;
        send_bytes(fmt::format("${}#{:02x}", payload, good_checksum ? sum & 0xFF : (sum + 1) & 0xFF));
    }
    // What the server sends next: "+" or "-", a packet as "$payload", or ""
    // once the connection is closed (or after a minute of silence).
    std::string next() {
        char c;
        if (!read(c)) return "";
        if (c != '$') return std::string(1, c);
        std::string packet = "$";
        while (read(c) && c != '#') packet += c;
        char checksum[2];
        if (!read(checksum[0]) || !read(checksum[1])) return "";
        return packet;
    }
    // A packet sent, then its acknowledgement and the reply read.
    std::string ask(std::string_view payload) {
        send_packet(payload);
        if (!acknowledged) return next();
        const std::string ack = next();
        return ack == "+" ? next() : "(acknowledged with '" + ack + "')";
    }

    bool acknowledged = true;  // until the client asks for no acknowledgements

 private:
    bool read(char &c) {
        pollfd waiting{fd_, POLLIN, 0};
        return poll(&waiting, 1, 60'000) > 0 && recv(fd_, &c, 1, 0) == 1;
    }
    int fd_ = -1;
};

// A register's value as the server sends it: little-endian hex.
inline std::string Hex32(uint32_t value) {
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", value & 0xFF, value >> 8 & 0xFF, value >> 16 & 0xFF, value >> 24);
}

// A scenario of one module for a while, in root.
inline fs::path OneModule(const fs::path &root, const std::string &module, const std::string &duration) {
    const fs::path scenario = root / "debug.toml";
    std::ofstream(scenario) << fmt::format("start = 2026-12-12T08:00:00\nduration = \"{}\"\nmodules = [\"{}\"]\n",
                                           duration, module);
    return scenario;
}

// The value gdb printed for "print" number n: "$n = value".
inline std::string Printed(const std::string &gdb, int n) {
    std::smatch value;
    const std::regex pattern(fmt::format("\\${} = ([^\\n]*)", n));
    return std::regex_search(gdb, value, pattern) ? value[1].str() : "(not printed)";
}

// What gdb printed after "echo ==name==".
inline std::string Section(const std::string &gdb, const std::string &name) {
    const size_t start = gdb.find("==" + name + "==");
    if (start == std::string::npos) return "(no " + name + ")";
    const size_t from = gdb.find('\n', start) + 1;
    return gdb.substr(from, gdb.find("==", from) - from);
}

}  // namespace phone::testing
