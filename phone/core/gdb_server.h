// A GDB remote-protocol server on the phone's CPU, for gdb-multiarch's
// "target remote". It is serviced from inside the CPU's run: while the
// target is stopped the host blocks on the socket, so virtual time stands
// still. Breakpoints and steps are checked before every module instruction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cpu.h"

namespace phone {

class Phone;

// The server's listening socket on 127.0.0.1. A run binds it before it
// touches its output folder, so a port another program holds refuses the
// run with the previous run's folder as it was.
class GdbListener {
 public:
    // Listens on port (0: a free port). Throws std::runtime_error when the
    // port cannot be had.
    explicit GdbListener(uint16_t port);
    ~GdbListener();
    GdbListener(GdbListener &&other) noexcept;
    GdbListener(const GdbListener &) = delete;
    GdbListener &operator=(const GdbListener &) = delete;
    GdbListener &operator=(GdbListener &&) = delete;

    uint16_t port() const { return port_; }
    int socket() const { return socket_; }

 private:
    int socket_ = -1;
    uint16_t port_ = 0;
};

class GdbServer : public CodeObserver {
 public:
    // Serves on listener's port. The first module instruction waits for
    // the debugger to connect. stop_signal names the termination signal
    // (SIGINT, SIGTERM, SIGHUP) that asked the run to stop, or 0: the server
    // then waits for the debugger no more.
    GdbServer(Phone &phone, GdbListener listener, std::ostream &log, std::function<int()> stop_signal);
    ~GdbServer() override;
    GdbServer(const GdbServer &) = delete;
    GdbServer &operator=(const GdbServer &) = delete;

    uint16_t port() const { return listener_.port(); }
    // Whether the debugger killed the run.
    bool killed() const { return killed_; }

    void instruction(uint32_t pc, uint32_t size) override;
    void fault(const CpuFault &fault) override;
    void returned(uint32_t trap) override;
    void accessed(uint32_t address, uint32_t size, bool write) override;

    // The server watches the phone's CPU from now on.
    void attached();
    // Where no guest code runs, before the run is handed over to the
    // watching engine: the target stands at the firmware's return trap,
    // stopped by the debugger's ^C or else where the run starts, once the
    // debugger connected. Breakpoints and watchpoints set there act once
    // the run is handed over.
    void stop_between_callbacks(bool interrupted);
    // Whether the debugger sent ^C while the run went on unwatched.
    bool interrupt_asked();

    // The run is over: an attached debugger hears that the program exited
    // (with exit_code), or was ended by the signal it last stopped on.
    void finish(int exit_code);

    // Going backwards. The run keeps snapshots where no guest code runs,
    // each at position(): the module instructions the server saw run
    // before it, counted from where it began to watch. positions are the
    // snapshots', oldest first, and outlive the server. To go back, the
    // server stops the guest code (TimeTravel reaches the run) and names
    // the snapshot to put back: the run takes it, puts it back and tells
    // the server it arrived, and runs on; the server stops again where gdb
    // asked.
    void keep_history(const std::vector<uint64_t> &positions) { history_ = &positions; }
    uint64_t position() const { return next_position_; }
    std::optional<size_t> take_travel() { return std::exchange(travel_, std::nullopt); }
    void arrived(size_t snapshot) { next_position_ = (*history_)[snapshot]; }

 private:
    enum class Resume { kNone, kContinue, kStep, kDetach, kKill, kTravel };
    // What came from the debugger: a packet (or bytes to read), a packet
    // longer than the server takes, nothing more, or a signal first.
    enum class Input { kReady, kTooLong, kGone, kStopAsked };

    // Reports a stop (sent now, or when the debugger asks for it) and serves
    // the debugger until it resumes the target.
    void stop(const std::string &reply, bool send_now);
    Resume handle(const std::string &packet);

    // A packet's handler, given what follows the name in the packet.
    struct PacketHandler {
        std::string_view name;
        bool whole;  // the packet is the name itself, not only starts with it
        Resume (*serve)(GdbServer &gdb, std::string_view rest);
    };
    static const PacketHandler kPacketHandlers[];

    Resume reply(const std::string &text);
    Resume exec_file(std::string_view annex);
    Resume offsets();
    Resume read_registers();
    Resume write_registers(std::string_view values);
    Resume read_register(std::string_view number);
    Resume write_register(std::string_view assignment);
    Resume read_memory(std::string_view range);
    Resume write_memory(std::string_view write);
    Resume set_breakpoint(std::string_view breakpoint, bool insert);
    Resume resume(std::string_view actions);
    Resume step_back();
    Resume continue_back();
    // Replays forward after a travel: stops at the position asked, or notes
    // where a breakpoint or watchpoint would have stopped.
    void replay(uint32_t pc, uint64_t position);
    void finish_scan();
    void travel(size_t snapshot);
    // The last snapshot at or before position.
    size_t snapshot_before(uint64_t position) const;
    // By gdb's numbering; nullopt for a register the target has not.
    std::optional<uint32_t> register_value(unsigned number);
    void set_register(unsigned number, uint32_t value);

    bool connect();
    std::string libraries() const;
    void announce(size_t from);
    void close_connection();
    void let_go();

    bool wait_for(int fd, short events);
    Input fill();
    Input read_block();
    bool interrupted();
    Input receive(std::string &packet);
    void send(const std::string &payload);
    void send_bytes(std::string_view bytes);

    Phone &phone_;
    std::ostream &log_;
    std::function<int()> stop_signal_;
    GdbListener listener_;
    // The firmware's return trap as an ELF file gdb reads among the
    // libraries: a function whose caller is unknown, where backtraces end.
    std::filesystem::path firmware_file_;
    int connection_ = -1;
    bool waiting_ = true;   // for the first connection
    bool detached_ = false;
    bool no_ack_ = false;
    bool stepping_ = false;
    bool killed_ = false;
    bool attached_ = false;  // to the CPU, which shows single instructions
    int signal_ = 0;        // of a fault the target stopped on, for finish()
    uint32_t pc_ = 0;       // of the instruction the target stands at
    size_t announced_ = 0;  // modules told about
    uint32_t since_poll_ = 0;
    std::string last_stop_;
    std::string buffer_;  // read from the debugger, from read_ on not yet taken
    size_t read_ = 0;
    std::unordered_set<uint32_t> breakpoints_;
    // gdb's watchpoints: Z2 write, Z3 read, Z4 access.
    struct Watchpoint {
        char type;
        uint32_t address;
        uint32_t length;
        bool operator==(const Watchpoint &) const = default;
    };
    std::vector<Watchpoint> watchpoints_;
    // The stop a watchpoint hit asks for once the access is done: its
    // reason ("watch:ADDRESS;"), or empty.
    std::string watch_hit_;

    // Module instructions run before the next one, and before the one the
    // target stands at.
    uint64_t next_position_ = 0;
    uint64_t here_ = 0;
    const std::vector<uint64_t> *history_ = nullptr;
    std::optional<size_t> travel_;
    // What the replay after a travel does: stop at target with reply, or
    // scan up to target for the last stop gdb would have made on the way
    // (breakpoints and watchpoints), having started from snapshot.
    struct Replay {
        enum class Mode { kNone, kStop, kScan };
        Mode mode = Mode::kNone;
        uint64_t target = 0;
        std::string reply;
        size_t snapshot = 0;
        std::optional<uint64_t> hit;
        std::string hit_reply;
    };
    Replay replay_;
};

}  // namespace phone
