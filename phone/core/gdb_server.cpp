#include "gdb_server.h"


#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "gdb_parts.h"
#include "phone.h"
#include "text.h"

namespace phone {

using gdb::FirmwareElf, gdb::kFirmwareStart, gdb::kMaxPacket, gdb::ParseHex;
using gdb::kSigAbrt, gdb::kSigBus, gdb::kSigIll, gdb::kSigInt, gdb::kSigSegv, gdb::kSigTrap, gdb::kSigXcpu;

namespace {

// gdb's numbering for the ARM core feature: r0-r15, then cpsr as 25.
constexpr unsigned kCpsrNumber = 25;
// How often a running target looks for the debugger's interrupt (^C).
constexpr uint32_t kPollInterval = 1 << 16;

// No operating system: gdb then takes the modules from the library list
// (left to guess, it assumes Linux and looks for its dynamic linker).
const char kTargetXml[] = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <osabi>none</osabi>
  <feature name="org.gnu.gdb.arm.core">
    <reg name="r0" bitsize="32" type="uint32"/>
    <reg name="r1" bitsize="32" type="uint32"/>
    <reg name="r2" bitsize="32" type="uint32"/>
    <reg name="r3" bitsize="32" type="uint32"/>
    <reg name="r4" bitsize="32" type="uint32"/>
    <reg name="r5" bitsize="32" type="uint32"/>
    <reg name="r6" bitsize="32" type="uint32"/>
    <reg name="r7" bitsize="32" type="uint32"/>
    <reg name="r8" bitsize="32" type="uint32"/>
    <reg name="r9" bitsize="32" type="uint32"/>
    <reg name="r10" bitsize="32" type="uint32"/>
    <reg name="r11" bitsize="32" type="uint32"/>
    <reg name="r12" bitsize="32" type="uint32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="cpsr" bitsize="32" regnum="25"/>
  </feature>
</target>
)";

// The signal the debugger hears for a kind of fault, as a program on a Unix
// system would get it. Every other kind is a service the module misused
// (an unknown service, a block released twice, calls nested too deep):
// SIGABRT, as for a failed check in a library.
struct FaultSignal {
    std::string_view kind;
    int signal;
};
constexpr FaultSignal kFaultSignals[] = {
    {"bad read", kSigSegv},
    {"bad write", kSigSegv},
    {"bad fetch", kSigSegv},
    {"bad access", kSigSegv},
    {"read of protected memory", kSigSegv},
    {"write to protected memory", kSigSegv},
    {"execution of non-code memory", kSigSegv},
    {"bad pointer", kSigSegv},  // given to a service, which read or wrote through it
    {"unaligned access", kSigBus},
    {"undefined instruction", kSigIll},
    {"unexpected exception", kSigIll},
    {"breakpoint", kSigTrap},  // a bkpt instruction in the module
    {"runaway", kSigXcpu},     // past its budget: CPU time limit exceeded
};

int SignalOf(std::string_view kind) {
    for (const FaultSignal &fault : kFaultSignals) {
        if (fault.kind == kind) return fault.signal;
    }
    return kSigAbrt;
}

std::string Hex32(uint32_t value) {
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", value & 0xFF, value >> 8 & 0xFF, value >> 16 & 0xFF, value >> 24);
}

// A register value in target byte order (little-endian hex).
std::optional<uint32_t> ParseHex32(std::string_view text) {
    if (text.size() != 8) return std::nullopt;
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        const auto byte = ParseHex(text.substr(static_cast<size_t>(i) * 2, 2));
        if (!byte) return std::nullopt;
        value = value << 8 | *byte;
    }
    return value;
}

// "addr,length" of m, M, Z and z packets.
bool ParseRange(std::string_view text, uint32_t &address, uint32_t &length) {
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos) return false;
    const auto a = ParseHex(text.substr(0, comma));
    const auto l = ParseHex(text.substr(comma + 1));
    if (!a || !l) return false;
    address = *a;
    length = *l;
    return true;
}

// A file name as gdb's command line splits its arguments: in quotes when it
// holds a blank, a quote or a backslash, where a backslash escapes the
// character after it.
std::string GdbArgument(std::string_view text) {
    if (text.find_first_of(" \t\n\"'\\") == std::string_view::npos) return std::string(text);
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

// A part of an object the debugger reads with qXfer, at "offset,length".
std::string XferChunk(const std::string &object, std::string_view range) {
    uint32_t offset, length;
    if (!ParseRange(range, offset, length)) return "E01";
    if (offset >= object.size()) return "l";
    const std::string part = object.substr(offset, length);
    return (offset + part.size() >= object.size() ? "l" : "m") + part;
}

}  // namespace

GdbListener::GdbListener(uint16_t port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) throw std::runtime_error(fmt::format("--gdb: no socket: {}", std::strerror(errno)));
    const int yes = 1;
    setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never beyond this machine
    socklen_t size = sizeof address;
    if (bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(socket_, 1) != 0 ||
        getsockname(socket_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        const std::string reason = std::strerror(errno);
        ::close(socket_);
        throw std::runtime_error(fmt::format("--gdb {}: cannot listen on 127.0.0.1:{}: {}", port, port, reason));
    }
    port_ = ntohs(address.sin_port);
}

GdbListener::~GdbListener() {
    if (socket_ >= 0) ::close(socket_);
}

GdbListener::GdbListener(GdbListener &&other) noexcept
    : socket_(std::exchange(other.socket_, -1)), port_(other.port_) {}

GdbServer::GdbServer(Phone &phone, GdbListener listener, std::ostream &log, std::function<int()> stop_signal)
    : phone_(phone),
      log_(log),
      stop_signal_(stop_signal ? std::move(stop_signal) : [] { return 0; }),
      listener_(std::move(listener)),
      firmware_file_(std::filesystem::temp_directory_path() / fmt::format("phone-firmware-{}-{}.elf", getpid(), port())) {
    std::ofstream(firmware_file_, std::ios::binary) << FirmwareElf();
    log_ << fmt::format("gdb: listening on 127.0.0.1:{}; the first module waits for gdb-multiarch -ex 'target remote :{}'\n",
                        port(), port())
         << std::flush;
}

GdbServer::~GdbServer() {
    close_connection();
    std::error_code ignored;
    std::filesystem::remove(firmware_file_, ignored);
}

void GdbServer::close_connection() {
    if (connection_ >= 0) ::close(connection_);
    connection_ = -1;
    detached_ = true;
    stepping_ = false;
    breakpoints_.clear();
    watchpoints_.clear();
    watch_hit_.clear();
    buffer_.clear();
    read_ = 0;
}

// The module files at their load addresses, for gdb's shared library list:
// it reads each file's symbols and debug information relocated there. The
// first module is the executable instead: gdb reads the list only after
// the stop at which a module was added, or at once when it has an
// executable, so the first module's symbols are there at the first stop.
std::string GdbServer::libraries() const {
    std::string xml = fmt::format("<library-list>\n  <library name=\"{}\"><segment address=\"0x{:x}\"/></library>\n",
                                  MarkupText(firmware_file_.string()), kFirmwareStart);
    for (const auto &module : phone_.modules()) {
        if (module->released || module.get() == phone_.modules().front().get()) continue;
        const std::string path = std::filesystem::absolute(module->elf.path).string();
        xml += fmt::format("  <library name=\"{}\"><segment address=\"0x{:x}\"/></library>\n", MarkupText(path),
                           module->image.base);
    }
    return xml + "</library-list>\n";
}

// The lines a user types when a debugger does not read the library list.
void GdbServer::announce(size_t from) {
    const auto &modules = phone_.modules();
    for (size_t i = from; i < modules.size(); ++i) {
        const std::string path = std::filesystem::absolute(modules[i]->elf.path).string();
        log_ << fmt::format("gdb: {} at 0x{:08x}: add-symbol-file {} -o 0x{:x}\n", modules[i]->name,
                            modules[i]->image.base, GdbArgument(path),
                            modules[i]->image.base - modules[i]->elf.link_base);
    }
    log_ << std::flush;
}

// Waits for the debugger's connection, the modules loaded by then told
// about; false when none came.
bool GdbServer::connect() {
    announce(0);
    announced_ = phone_.modules().size();
    waiting_ = false;
    log_ << "gdb: waiting for the debugger\n" << std::flush;
    if (!wait_for(listener_.socket(), POLLIN)) {
        let_go();
        return false;
    }
    connection_ = accept4(listener_.socket(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection_ < 0) {
        log_ << fmt::format("gdb: no connection: {}; the run goes on\n", std::strerror(errno));
        close_connection();
        return false;
    }
    const int yes = 1;
    // Every packet is a round trip: waiting to fill segments costs 40 ms each.
    setsockopt(connection_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    log_ << "gdb: connected\n" << std::flush;
    return true;
}

void GdbServer::stop_between_callbacks(bool interrupted) {
    const bool first = waiting_;
    if (first && !connect()) return;
    if (detached_) return;
    pc_ = kReturnTrap;
    here_ = next_position_;
    if (interrupted) log_ << "gdb: interrupted before the moment asked for: the run is watched from here\n" << std::flush;
    stop(fmt::format("T{:02x}", interrupted ? kSigInt : kSigTrap), !first);
}

bool GdbServer::interrupt_asked() { return !detached_ && !waiting_ && interrupted(); }

void GdbServer::attached() {
    attached_ = true;
    if (!watchpoints_.empty()) phone_.cpu().watch_accesses();
}

void GdbServer::instruction(uint32_t pc, uint32_t) {
    if (detached_) return;
    pc_ = pc;
    const uint64_t position = next_position_++;
    if (replay_.mode != Replay::Mode::kNone) return replay(pc, position);
    here_ = position;
    // The access the watchpoint saw is done: the target stops after it.
    if (!watch_hit_.empty() && !waiting_) {
        const std::string reason = std::exchange(watch_hit_, {});
        stop(fmt::format("T{:02x}{}", kSigTrap, reason), true);
        return;
    }
    const size_t modules = phone_.modules().size();
    if (waiting_) {
        // Before the first module's main: the debugger gets the target here.
        if (connect()) stop(fmt::format("T{:02x}", kSigTrap), false);
        return;
    }
    if (modules != announced_) {
        // A module was loaded: gdb reads the library list again at a stop
        // that says so, and resumes by itself.
        announce(announced_);
        announced_ = modules;
        stop(fmt::format("T{:02x}library:;", kSigTrap), true);
        if (detached_) return;
    }
    if (stepping_ || breakpoints_.contains(pc)) {
        stop(fmt::format("T{:02x}", kSigTrap), true);
        return;
    }
    if (++since_poll_ == kPollInterval) {
        since_poll_ = 0;
        if (interrupted()) stop(fmt::format("T{:02x}", kSigInt), true);
    }
}

void GdbServer::fault(const CpuFault &fault) {
    if (detached_ || waiting_ || replay_.mode != Replay::Mode::kNone) return;
    here_ = next_position_ - 1;
    pc_ = fault.pc;
    signal_ = SignalOf(fault.kind);
    log_ << fmt::format("gdb: stopped on {} at 0x{:08x}\n", fault.kind, fault.pc) << std::flush;
    stop(fmt::format("T{:02x}", signal_), true);
}

void GdbServer::returned(uint32_t trap) {
    if (detached_ || waiting_ || replay_.mode != Replay::Mode::kNone) return;
    here_ = next_position_;
    // A watched access by the callback's last instruction, or a finish out
    // of a callback: gdb's breakpoint at the return address.
    if (!watch_hit_.empty()) {
        pc_ = trap;
        stop(fmt::format("T{:02x}{}", kSigTrap, std::exchange(watch_hit_, {})), true);
        return;
    }
    if (!breakpoints_.contains(trap)) return;
    pc_ = trap;
    stop(fmt::format("T{:02x}", kSigTrap), true);
}

void GdbServer::accessed(uint32_t address, uint32_t size, bool write) {
    if (detached_ || replay_.mode == Replay::Mode::kStop) return;
    if (replay_.mode == Replay::Mode::kNone && !watch_hit_.empty()) return;
    const uint64_t end = uint64_t{address} + size;
    for (const Watchpoint &watch : watchpoints_) {
        if (address >= uint64_t{watch.address} + watch.length || end <= watch.address) continue;
        if ((watch.type == '2' && !write) || (watch.type == '3' && write)) continue;
        const char *kind = watch.type == '2' ? "watch" : watch.type == '3' ? "rwatch" : "awatch";
        if (replay_.mode == Replay::Mode::kScan) {
            // Backwards, the target stops before the access, at the
            // instruction that makes it.
            replay_.hit = next_position_ - 1;
            replay_.hit_reply = fmt::format("T{:02x}{}:{:x};", kSigTrap, kind, watch.address);
            return;
        }
        watch_hit_ = fmt::format("{}:{:x};", kind, watch.address);
        return;
    }
}

void GdbServer::finish(int exit_code) {
    if (detached_ || waiting_) return;
    if (stop_signal_()) return let_go();
    send(signal_ ? fmt::format("X{:02x}", signal_) : fmt::format("W{:02x}", exit_code & 0xFF));
    close_connection();
}

void GdbServer::stop(const std::string &reply, bool send_now) {
    stepping_ = false;
    last_stop_ = reply;
    if (stop_signal_()) return let_go();
    if (send_now) send(reply);
    std::string packet;
    for (;;) {
        switch (receive(packet)) {
            case Input::kReady: break;
            case Input::kTooLong: send("E01"); continue;
            case Input::kStopAsked: return let_go();
            case Input::kGone:
                log_ << "gdb: the debugger went away; the run goes on\n" << std::flush;
                close_connection();
                return;
        }
        switch (handle(packet)) {
            case Resume::kNone: break;
            case Resume::kContinue: return;
            case Resume::kStep: stepping_ = true; return;
            case Resume::kTravel: return;
            case Resume::kDetach:
                log_ << "gdb: detached; the run goes on\n" << std::flush;
                close_connection();
                return;
            case Resume::kKill:
                log_ << "gdb: killed; the run ends here\n" << std::flush;
                close_connection();
                killed_ = true;
                // Between callbacks the run stops here and now.
                if (phone_.cpu().depth() == 0) phone_.stop_on_fault({kDebuggerKill, pc_, "the debugger ended the run"});
                phone_.cpu().stop_with({kDebuggerKill, pc_, "the debugger ended the run"});
                return;
        }
    }
}

// A termination signal asked the run to stop: no debugger may hold the
// target past it. gdb hears that the program ended with the signal, and the
// run stops as it does without a debugger.
void GdbServer::let_go() {
    const int signal = stop_signal_();
    log_ << fmt::format("gdb: signal {} stops the run; the debugger holds it no more\n", signal) << std::flush;
    send(fmt::format("X{:02x}", signal));
    close_connection();
}

// The packets the server knows, by the text they are or start with; the
// first that fits serves a packet, and a packet none fits is answered with
// an empty reply, as the protocol asks of anything a server does not know.
const GdbServer::PacketHandler GdbServer::kPacketHandlers[] = {
    {"qSupported", false,
     [](GdbServer &gdb, std::string_view) {
         return gdb.reply(fmt::format("PacketSize={:x};qXfer:features:read+;qXfer:libraries:read+;"
                                      "qXfer:exec-file:read+;QStartNoAckMode+;vContSupported+{}",
                                      kMaxPacket, gdb.history_ ? ";ReverseStep+;ReverseContinue+" : ""));
     }},
    {"QStartNoAckMode", true,
     [](GdbServer &gdb, std::string_view) {
         gdb.send("OK");
         gdb.no_ack_ = true;
         return Resume::kNone;
     }},
    {"qXfer:features:read:target.xml:", false,
     [](GdbServer &gdb, std::string_view range) { return gdb.reply(XferChunk(kTargetXml, range)); }},
    {"qXfer:libraries:read::", false,
     [](GdbServer &gdb, std::string_view range) { return gdb.reply(XferChunk(gdb.libraries(), range)); }},
    {"qXfer:exec-file:read:", false, [](GdbServer &gdb, std::string_view annex) { return gdb.exec_file(annex); }},
    {"qOffsets", true, [](GdbServer &gdb, std::string_view) { return gdb.offsets(); }},
    {"qAttached", true, [](GdbServer &gdb, std::string_view) { return gdb.reply("1"); }},
    {"qC", true, [](GdbServer &gdb, std::string_view) { return gdb.reply("QC1"); }},
    {"qfThreadInfo", true, [](GdbServer &gdb, std::string_view) { return gdb.reply("m1"); }},
    {"qsThreadInfo", true, [](GdbServer &gdb, std::string_view) { return gdb.reply("l"); }},
    // One thread, always there.
    {"H", false, [](GdbServer &gdb, std::string_view) { return gdb.reply("OK"); }},
    {"T", false, [](GdbServer &gdb, std::string_view) { return gdb.reply("OK"); }},
    {"vCont?", true, [](GdbServer &gdb, std::string_view) { return gdb.reply("vCont;c;C;s;S"); }},
    {"?", true, [](GdbServer &gdb, std::string_view) { return gdb.reply(gdb.last_stop_); }},
    {"g", false, [](GdbServer &gdb, std::string_view) { return gdb.read_registers(); }},
    {"G", false, [](GdbServer &gdb, std::string_view values) { return gdb.write_registers(values); }},
    {"p", false, [](GdbServer &gdb, std::string_view number) { return gdb.read_register(number); }},
    {"P", false, [](GdbServer &gdb, std::string_view assignment) { return gdb.write_register(assignment); }},
    {"m", false, [](GdbServer &gdb, std::string_view range) { return gdb.read_memory(range); }},
    {"M", false, [](GdbServer &gdb, std::string_view write) { return gdb.write_memory(write); }},
    {"Z", false, [](GdbServer &gdb, std::string_view breakpoint) { return gdb.set_breakpoint(breakpoint, true); }},
    {"z", false, [](GdbServer &gdb, std::string_view breakpoint) { return gdb.set_breakpoint(breakpoint, false); }},
    {"c", false, [](GdbServer &, std::string_view) { return Resume::kContinue; }},
    {"C", false, [](GdbServer &, std::string_view) { return Resume::kContinue; }},
    {"s", false, [](GdbServer &, std::string_view) { return Resume::kStep; }},
    {"S", false, [](GdbServer &, std::string_view) { return Resume::kStep; }},
    {"D", false,
     [](GdbServer &gdb, std::string_view) {
         gdb.send("OK");
         return Resume::kDetach;
     }},
    {"k", false, [](GdbServer &, std::string_view) { return Resume::kKill; }},
    {"bs", true, [](GdbServer &gdb, std::string_view) { return gdb.step_back(); }},
    {"bc", true, [](GdbServer &gdb, std::string_view) { return gdb.continue_back(); }},
    {"vCont;", false, [](GdbServer &gdb, std::string_view actions) { return gdb.resume(actions); }},
    {"vKill", false,
     [](GdbServer &gdb, std::string_view) {
         gdb.send("OK");
         return Resume::kKill;
     }},
};

GdbServer::Resume GdbServer::handle(const std::string &packet) {
    for (const PacketHandler &handler : kPacketHandlers) {
        if (handler.whole ? packet == handler.name : packet.starts_with(handler.name)) {
            return handler.serve(*this, std::string_view(packet).substr(handler.name.size()));
        }
    }
    return reply("");
}

GdbServer::Resume GdbServer::reply(const std::string &text) {
    send(text);
    return Resume::kNone;
}

std::optional<uint32_t> GdbServer::register_value(unsigned number) {
    if (number == 15) return pc_;
    if (number < 15) return phone_.cpu().reg(number);
    if (number == kCpsrNumber) return phone_.cpu().cpsr();
    return std::nullopt;
}

void GdbServer::set_register(unsigned number, uint32_t value) {
    if (number == kCpsrNumber) return phone_.cpu().set_cpsr(value);
    phone_.cpu().set_reg(number, value);
    if (number == 15) pc_ = value;
}

GdbServer::Resume GdbServer::exec_file(std::string_view annex) {
    const size_t colon = annex.find(':');
    const std::string path = std::filesystem::absolute(phone_.modules().front()->elf.path).string();
    return reply(colon == std::string::npos ? "E01" : XferChunk(path, annex.substr(colon + 1)));
}

GdbServer::Resume GdbServer::offsets() {
    // The first module, linked at its link base, lies at its slot.
    const Module &first = *phone_.modules().front();
    const uint32_t offset = first.image.base - first.elf.link_base;
    return reply(fmt::format("Text={:x};Data={:x};Bss={:x}", offset, offset, offset));
}

GdbServer::Resume GdbServer::read_registers() {
    std::string text;
    for (unsigned r = 0; r < 16; ++r) text += Hex32(*register_value(r));
    return reply(text + Hex32(phone_.cpu().cpsr()));
}

GdbServer::Resume GdbServer::write_registers(std::string_view values) {
    if (values.size() < 17 * 8) return reply("E01");
    for (unsigned r = 0; r < 17; ++r) {
        const auto value = ParseHex32(values.substr(r * 8, 8));
        if (!value) return reply("E01");
        set_register(r == 16 ? kCpsrNumber : r, *value);
    }
    return reply("OK");
}

GdbServer::Resume GdbServer::read_register(std::string_view number) {
    const auto index = ParseHex(number);
    const auto value = index ? register_value(*index) : std::nullopt;
    return reply(value ? Hex32(*value) : "E01");
}

GdbServer::Resume GdbServer::write_register(std::string_view assignment) {
    const size_t equals = assignment.find('=');
    const auto number = ParseHex(assignment.substr(0, equals));
    const auto value = equals == std::string_view::npos ? std::nullopt : ParseHex32(assignment.substr(equals + 1));
    if (!number || !value || !register_value(*number)) return reply("E01");
    set_register(*number, *value);
    return reply("OK");
}

GdbServer::Resume GdbServer::read_memory(std::string_view range) {
    uint32_t address, length;
    if (!ParseRange(range, address, length) || length > 0x10000) return reply("E01");
    std::string text;
    for (uint32_t i = 0; i < length; ++i) {
        const GuestMemory::Lookup byte = phone_.memory().lookup(address + i, 1);
        if (!byte.bytes) return reply(i ? text : "E14");  // a partial read, up to the unmapped byte
        text += fmt::format("{:02x}", *byte.bytes);
    }
    return reply(text);
}

GdbServer::Resume GdbServer::write_memory(std::string_view write) {
    const size_t colon = write.find(':');
    uint32_t address, length;
    if (colon == std::string_view::npos || !ParseRange(write.substr(0, colon), address, length) ||
        write.size() - colon - 1 != size_t{length} * 2) {
        return reply("E01");
    }
    const std::string_view hex = write.substr(colon + 1);
    for (uint32_t i = 0; i < length; ++i) {
        if (!phone_.memory().lookup(address + i, 1).bytes || !ParseHex(hex.substr(i * 2, 2))) return reply("E14");
    }
    for (uint32_t i = 0; i < length; ++i) {
        *phone_.memory().lookup(address + i, 1).bytes = static_cast<uint8_t>(*ParseHex(hex.substr(i * 2, 2)));
    }
    // Code written over must be translated again.
    phone_.cpu().forget_code(address, length);
    return reply("OK");
}

GdbServer::Resume GdbServer::set_breakpoint(std::string_view breakpoint, bool insert) {
    // Software (0) and hardware (1) breakpoints are both checked before
    // each instruction; watchpoints (2 write, 3 read, 4 access) on the
    // accesses the engine shows once asked.
    if (breakpoint.size() < 2 || breakpoint[0] < '0' || breakpoint[0] > '4' || breakpoint[1] != ',') return reply("");
    uint32_t address, kind;
    if (!ParseRange(breakpoint.substr(2), address, kind)) return reply("E01");
    if (breakpoint[0] <= '1') {
        if (insert) breakpoints_.insert(address);
        else breakpoints_.erase(address);
        return reply("OK");
    }
    const Watchpoint watch{breakpoint[0], address, std::max<uint32_t>(kind, 1)};
    if (!insert) {
        std::erase(watchpoints_, watch);
        return reply("OK");
    }
    // Before the hand-over, the watching engine sees the accesses once it runs.
    if (attached_ && !phone_.cpu().watch_accesses()) return reply("");
    if (std::find(watchpoints_.begin(), watchpoints_.end(), watch) == watchpoints_.end()) watchpoints_.push_back(watch);
    return reply("OK");
}

GdbServer::Resume GdbServer::resume(std::string_view actions) {
    // One thread: the first action is the one that applies.
    const char action = actions.empty() ? 0 : actions[0];
    if (action == 's' || action == 'S') return Resume::kStep;
    if (action == 'c' || action == 'C') return Resume::kContinue;
    return reply("E01");
}

}  // namespace phone
