// The server's side of the remote protocol's wire: packets read from the
// debugger (checked, acknowledged, bounded) and sent to it, and the waits
// for either, which a termination signal ends.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cerrno>
#include <string_view>

#include "gdb_parts.h"
#include "gdb_server.h"

namespace phone {

using gdb::kMaxPacket, gdb::ParseHex;

namespace {

// Bytes read from the debugger at a time.
constexpr size_t kReadBlock = 4096;

}  // namespace

// Whether the debugger sent ^C while the target ran; anything else it sent
// meanwhile is dropped, as it waits for the stop before it sends more.
bool GdbServer::interrupted() {
    pollfd waiting{connection_, POLLIN, 0};
    if (read_ == buffer_.size() && poll(&waiting, 1, 0) <= 0) return false;
    if (read_ == buffer_.size() && read_block() != Input::kReady) {
        log_ << "gdb: the debugger went away; the run goes on\n" << std::flush;
        close_connection();
        return false;
    }
    const bool interrupt = std::string_view(buffer_).substr(read_).find('\x03') != std::string_view::npos;
    read_ = buffer_.size();
    return interrupt;
}

// Waits until fd is ready for events, or a termination signal asks the run
// to stop (false). The signals are blocked from the look at the flag until
// ppoll waits with them let through, so none can come in between unseen.
bool GdbServer::wait_for(int fd, short events) {
    sigset_t termination, previous;
    sigemptyset(&termination);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&termination, signal);
    pthread_sigmask(SIG_BLOCK, &termination, &previous);
    bool asked = false;
    for (;;) {
        if ((asked = stop_signal_() != 0)) break;
        pollfd waiting{fd, events, 0};
        const int ready = ppoll(&waiting, 1, nullptr, &previous);
        if (ready > 0 || (ready < 0 && errno != EINTR)) break;  // an error is the next call's to report
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return !asked;
}

// Waits for what the debugger sends next, and reads it.
GdbServer::Input GdbServer::fill() {
    return wait_for(connection_, POLLIN) ? read_block() : Input::kStopAsked;
}

// Reads what the debugger sent, up to a block, once the buffer is used up.
GdbServer::Input GdbServer::read_block() {
    buffer_.resize(kReadBlock);
    ssize_t got;
    do {
        got = recv(connection_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    buffer_.resize(got > 0 ? static_cast<size_t>(got) : 0);
    read_ = 0;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Input::kReady;  // nothing after all
    return got > 0 ? Input::kReady : Input::kGone;
}

GdbServer::Input GdbServer::receive(std::string &packet) {
    // $payload#checksum; acknowledgements, ^C and stray bytes around it are
    // skipped.
    enum { kIdle, kBody, kSum1, kSum2 } state = kIdle;
    unsigned sum = 0;
    bool too_long = false;
    char checksum[2] = {};
    for (;;) {
        if (read_ == buffer_.size()) {
            if (const Input input = fill(); input != Input::kReady) return input;
            continue;
        }
        const char byte = buffer_[read_++];
        switch (state) {
            case kIdle:
                if (byte != '$') break;
                state = kBody;
                packet.clear();
                sum = 0;
                too_long = false;
                break;
            case kBody:
                if (byte == '#') {
                    state = kSum1;
                    break;
                }
                sum += static_cast<unsigned char>(byte);
                if (packet.size() < kMaxPacket) packet += byte;
                else too_long = true;
                break;
            case kSum1:
                checksum[0] = byte;
                state = kSum2;
                break;
            case kSum2:
                checksum[1] = byte;
                state = kIdle;
                if (ParseHex(std::string_view(checksum, 2)) != (sum & 0xFF)) {
                    // Damaged: the debugger sends it again when asked. Without
                    // acknowledgements there is no asking, and it is dropped.
                    if (!no_ack_) send_bytes("-");
                    break;
                }
                if (!no_ack_) send_bytes("+");
                return too_long ? Input::kTooLong : Input::kReady;
        }
    }
}

void GdbServer::send(const std::string &payload) {
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    send_bytes(fmt::format("${}#{:02x}", payload, sum & 0xFF));
}

void GdbServer::send_bytes(std::string_view bytes) {
    if (connection_ < 0) return;
    // A debugger that reads nothing fills the socket: a termination signal
    // still ends the wait, and what was left unsent goes with the run.
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(connection_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(connection_, POLLOUT)) continue;
        return;
    }
}

namespace gdb {

std::optional<uint32_t> ParseHex(std::string_view text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : c >= 'a' && c <= 'f'                      ? c - 'a' + 10
                          : c >= 'A' && c <= 'F'                      ? c - 'A' + 10
                                                                      : -1;
        if (digit < 0) return std::nullopt;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    return value;
}

}  // namespace gdb

}  // namespace phone
