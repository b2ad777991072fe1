#include "idle.h"

#include <vector>

#include <fmt/format.h>

#include "../phone.h"
#include "../state.h"
#include "display.h"

namespace phone {

namespace {

constexpr uint32_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr size_t kRecentDeliveries = 256;
constexpr uint32_t kCanvasItem = 2;

// Sizes of the firmware records, in bytes; the words the modules read are
// 1 of the root, 2 and 11 of the CSM record, 0 to 9 of the descriptor and
// 6 of the GUI item data.
constexpr uint32_t kRootSize = 8;
constexpr uint32_t kCsmRecordSize = 64;
constexpr uint32_t kDescriptorSize = 40;
constexpr uint32_t kMessageRecordSize = 16;
constexpr uint32_t kGuiRecordSize = 16;
constexpr uint32_t kItemDataSize = 32;
constexpr uint32_t kCanvasSize = 16;

constexpr uint32_t kDescriptorWord = 2;
constexpr uint32_t kGuiIdWord = 11;
constexpr uint32_t kMessageHandlerWord = 0;
constexpr uint32_t kCloseHandlerWord = 6;
constexpr uint32_t kCanvasWord = 6;

// What a module passed a firmware routine is the module's fault: the fault is
// placed at the return address in the code that called the routine.
[[noreturn]] void CallerFault(Phone &phone, std::string kind, std::string detail) {
    throw CpuFaultError({std::move(kind), phone.cpu().reg(14), std::move(detail)});
}

}  // namespace

struct Idle::State {
    uint32_t root = 0;
    uint32_t record = 0;
    uint32_t descriptor = 0;
    uint32_t message = 0;
    uint32_t idle_gui = 0;
    uint32_t item_data = 0;
    uint32_t canvas = 0;
    uint32_t own_message = 0;
    uint32_t own_close = 0;
    uint32_t close_and_unload = 0;

    struct Pending {
        uint32_t code;
        uint32_t parameter;
        bool traced;
    };
    std::deque<Pending> queue;
    bool delivery_scheduled = false;
    std::deque<Delivery> recent;
    uint64_t delivered = 0;

    // Titles of the windows above the idle screen, bottom first, and a GUI
    // record for each depth, made once and reused.
    std::vector<std::string> windows;
    std::vector<uint32_t> window_guis;

    bool closed = false;
    // The close handlers running, outermost first.
    std::vector<uint32_t> closing;
    uint64_t own_handler_calls = 0;
    uint64_t own_close_calls = 0;
};

// The firmware's own handlers of the idle CSM, and the routine a module's
// close handler jumps to when it unloads itself.
void Idle::add_routines() {
    State &s = *state_;
    s.own_message = phone_.add_routine("idle CSM message handler", [this](ServiceCall &call) -> uint64_t {
        State &s = *state_;
        ++s.own_handler_calls;
        if (call.arg(0) != s.record) {
            CallerFault(phone_, "bad CSM record",
                        fmt::format("the idle CSM's handler was given 0x{:08x}, not its record", call.arg(0)));
        }
        uint32_t code = 0;
        try {
            code = phone_.memory().read32(call.arg(1) + 4);
        } catch (const GuestAccessError &error) {
            CallerFault(phone_, "bad pointer", fmt::format("the idle CSM's handler cannot read the message: {}", error.what()));
        }
        if (code != kRedrawMessage && code != kClockMessage) return 0;
        if (idle_on_top()) phone_.display().paint_idle_screen();
        return 1;
    });
    s.own_close = phone_.add_routine("idle CSM close handler", [this](ServiceCall &call) -> uint64_t {
        State &s = *state_;
        ++s.own_close_calls;
        if (call.arg(0) != s.record) {
            CallerFault(phone_, "bad CSM record",
                        fmt::format("the idle CSM's close handler was given 0x{:08x}, not its record", call.arg(0)));
        }
        s.closed = true;
        s.queue.clear();
        return 0;
    });
    // Runs the close handler it is given on the record, then releases the
    // module whose image starts at the third argument. The caller reaches it
    // by a jump from its own close handler, so it returns straight to
    // whoever called that handler; a caller that returns into its image
    // instead faults there, in the released image.
    s.close_and_unload = phone_.add_routine("close and unload", [this](ServiceCall &call) -> uint64_t {
        const uint32_t record = call.arg(0);
        const uint32_t close_handler = call.arg(1);
        const uint32_t image_start = call.arg(2);
        Module *owner = phone_.module_at(image_start);
        if (!owner || owner->image.base != image_start || owner->released) {
            // Reached by a jump, the routine has no return address in its
            // caller: the close handler that jumped here is the one at fault.
            const std::vector<uint32_t> &closing = state_->closing;
            throw CpuFaultError({"bad image start", closing.empty() ? phone_.cpu().reg(14) : closing.back(),
                                 fmt::format("close-and-unload: 0x{:08x} is the start of no loaded module", image_start)});
        }
        state_->closing.push_back(close_handler);
        phone_.call_guest(close_handler, {record});
        state_->closing.pop_back();
        phone_.release(*owner);
        return 0;
    });
}

// The records the modules find the idle CSM by: its canvas, GUI, descriptor,
// CSM record and the root that names it, and the message record.
void Idle::lay_out_records() {
    State &s = *state_;
    GuestMemory &memory = phone_.memory();
    s.canvas = phone_.firmware_data(kCanvasSize);
    memory.write32(s.canvas, static_cast<uint32_t>(phone_.config().screen_width));
    memory.write32(s.canvas + 4, static_cast<uint32_t>(phone_.config().screen_height));
    s.item_data = phone_.firmware_data(kItemDataSize);
    memory.write32(s.item_data + 4 * kCanvasWord, s.canvas);
    s.idle_gui = phone_.firmware_data(kGuiRecordSize);
    memory.write32(s.idle_gui, kGuiId);

    // The words of the descriptor that no module touches hold values of
    // their own, so a copy that loses or moves one is seen.
    s.descriptor = phone_.firmware_data(kDescriptorSize);
    for (uint32_t word = 0; word < kDescriptorSize / 4; ++word) memory.write32(s.descriptor + 4 * word, 0x1D1E0000 | word);
    memory.write32(s.descriptor + 4 * kMessageHandlerWord, s.own_message);
    memory.write32(s.descriptor + 4 * kCloseHandlerWord, s.own_close);

    s.record = phone_.firmware_data(kCsmRecordSize);
    memory.write32(s.record + 4, kCsmId);
    memory.write32(s.record + 4 * kDescriptorWord, s.descriptor);
    memory.write32(s.record + 4 * kGuiIdWord, kGuiId);

    s.root = phone_.firmware_data(kRootSize);
    memory.write32(s.root, s.record);
    memory.write32(s.root + 4, kCsmId);

    s.message = phone_.firmware_data(kMessageRecordSize);
}

Idle::Idle(Phone &phone) : phone_(phone), state_(std::make_unique<State>()) {
    add_routines();
    lay_out_records();
    State &s = *state_;
    GuestMemory &memory = phone.memory();

    // A phone without an idle CSM has the records but no task behind them:
    // the root names none, and it is closed from the start.
    if (!phone.config().idle_csm) {
        memory.write32(s.root, 0);
        memory.write32(s.root + 4, 0);
        s.closed = true;
        return;
    }

    // The clock message comes as the phone's clock turns to each new minute.
    const auto seconds = phone.clock().start().time_since_epoch().count();
    schedule_clock(static_cast<uint64_t>(60 - ((seconds % 60) + 60) % 60) * kTicksPerSecond);
}

Idle::~Idle() = default;

void Idle::schedule_clock(uint64_t tick) {
    phone_.scheduler().schedule(tick, [this, tick] { clock_turned(tick); }, {Scheduler::Owner::kIdleClock, tick});
}

void Idle::clock_turned(uint64_t tick) {
    if (state_->closed) return;
    enqueue(kClockMessage, 0, false);
    schedule_clock(tick + kTicksPerMinute);
}

bool Idle::enqueue(uint32_t code, uint32_t parameter, bool traced) {
    State &s = *state_;
    if (s.closed) return false;
    s.queue.push_back({code, parameter, traced});
    schedule_delivery();
    return true;
}

// One scheduler entry per message: whatever is already due at this tick (a
// timer that fired with the message) runs first, and a message sent from a
// handler waits for the one being delivered.
void Idle::schedule_delivery() {
    State &s = *state_;
    if (s.delivery_scheduled || s.queue.empty()) return;
    s.delivery_scheduled = true;
    phone_.scheduler().schedule(phone_.now(), [this] { delivery_due(); }, {Scheduler::Owner::kIdleDelivery, 0});
}

void Idle::delivery_due() {
    state_->delivery_scheduled = false;
    deliver_next();
    schedule_delivery();
}

void Idle::deliver_next() {
    State &s = *state_;
    if (s.queue.empty() || s.closed) return;
    const State::Pending message = s.queue.front();
    s.queue.pop_front();

    GuestMemory &memory = phone_.memory();
    memory.write32(s.message, kProcess);
    memory.write32(s.message + 4, message.code);
    memory.write32(s.message + 8, message.parameter);
    memory.write32(s.message + 12, 0);

    // Word 2 of the record and word 0 of the descriptor are read afresh for
    // every message: a module hooked since the last one is called this time.
    uint32_t descriptor = 0;
    uint32_t handler = 0;
    try {
        descriptor = memory.read32(s.record + 4 * kDescriptorWord);
        handler = memory.read32(descriptor + 4 * kMessageHandlerWord);
    } catch (const GuestAccessError &error) {
        phone_.stop_on_fault({"bad CSM descriptor", descriptor,
                              fmt::format("the idle CSM's descriptor cannot be read: {}", error.what())});
    }
    const uint32_t result = phone_.call_guest(handler, {s.record, s.message});

    ++s.delivered;
    s.recent.push_back({phone_.now(), message.code, message.parameter, result});
    if (s.recent.size() > kRecentDeliveries) s.recent.pop_front();
    if (message.traced) {
        phone_.record("phone", "message",
                      fmt::format("message 0x{:X} (parameter 0x{:X}) to the idle screen, result {}", message.code,
                                  message.parameter, static_cast<int32_t>(result)),
                      {{"code", int64_t{message.code}},
                       {"parameter", int64_t{message.parameter}},
                       {"result", int64_t{static_cast<int32_t>(result)}}});
    }
}

void Idle::send(uint32_t code, uint32_t parameter) {
    if (!enqueue(code, parameter, true)) {
        phone_.record("phone", "message",
                      fmt::format("message 0x{:X} dropped: the idle screen has closed", code),
                      {{"code", int64_t{code}}, {"parameter", int64_t{parameter}}, {"dropped", true}});
    }
}

bool Idle::post(uint32_t code, uint32_t parameter) { return enqueue(code, parameter, false); }

void Idle::open_window(const std::string &title) {
    State &s = *state_;
    s.windows.push_back(title);
    if (s.window_guis.size() < s.windows.size()) {
        const uint32_t gui = phone_.firmware_data(kGuiRecordSize);
        phone_.memory().write32(gui, kGuiId + static_cast<uint32_t>(s.windows.size()));
        s.window_guis.push_back(gui);
    }
    phone_.record("phone", "window", fmt::format("window opened: {}", title), {{"open", true}, {"title", title}});
    phone_.display().paint_window(title);
}

void Idle::close_window() {
    State &s = *state_;
    if (s.windows.empty()) return;
    const std::string title = std::move(s.windows.back());
    s.windows.pop_back();
    phone_.record("phone", "window", "window closed", {{"open", false}, {"title", title}});
    if (!s.windows.empty()) {
        phone_.display().paint_window(s.windows.back());
        return;
    }
    // Back on the idle screen: its own handler repaints it, and every hooked
    // module gets the chance to draw its overlay again.
    enqueue(kRedrawMessage, 0, false);
}

bool Idle::idle_on_top() const { return !state_->closed && state_->windows.empty(); }

void Idle::close() {
    State &s = *state_;
    if (s.closed) return;
    phone_.record("phone", "idle", "idle screen closed");
    const uint32_t descriptor = phone_.memory().read32(s.record + 4 * kDescriptorWord);
    uint32_t handler = 0;
    try {
        handler = phone_.memory().read32(descriptor + 4 * kCloseHandlerWord);
    } catch (const GuestAccessError &error) {
        phone_.stop_on_fault({"bad CSM descriptor", descriptor,
                              fmt::format("the idle CSM's descriptor cannot be read: {}", error.what())});
    }
    // Nothing reaches the idle CSM from here on, whether or not the chain of
    // close handlers gets as far as the firmware's own.
    s.closed = true;
    s.queue.clear();
    s.closing.push_back(handler);
    phone_.call_guest(handler, {s.record});
    s.closing.pop_back();
}

bool Idle::closed() const { return state_->closed; }
uint64_t Idle::own_handler_calls() const { return state_->own_handler_calls; }
uint64_t Idle::own_close_calls() const { return state_->own_close_calls; }
const std::deque<Idle::Delivery> &Idle::recent_deliveries() const { return state_->recent; }
uint64_t Idle::delivered() const { return state_->delivered; }
size_t Idle::queued() const { return state_->queue.size(); }
uint32_t Idle::csm_record() const { return state_->record; }
uint32_t Idle::own_descriptor() const { return state_->descriptor; }
uint32_t Idle::own_message_handler() const { return state_->own_message; }
uint32_t Idle::own_close_handler() const { return state_->own_close; }
uint32_t Idle::canvas() const { return state_->canvas; }
uint32_t Idle::csm_root() const { return state_->root; }
uint32_t Idle::find_csm(uint32_t id) const { return id == kCsmId && !state_->closed ? state_->record : 0; }
uint32_t Idle::close_and_unload_routine() const { return state_->close_and_unload; }

uint32_t Idle::top_gui() const {
    const State &s = *state_;
    if (!s.windows.empty()) return s.window_guis[s.windows.size() - 1];
    return s.closed ? 0 : s.idle_gui;
}

bool Idle::gui_on_top(uint32_t gui_id) const {
    const uint32_t top = top_gui();
    return top != 0 && phone_.memory().read32(top) == gui_id;
}

uint32_t Idle::gui_item_data(uint32_t gui, uint32_t item) const {
    const State &s = *state_;
    return gui == s.idle_gui && item == kCanvasItem && !s.closed ? s.item_data : 0;
}


void Idle::walk_state(StateStream &s) {
    State &idle = *state_;
    if (s.saving() && !idle.closing.empty()) throw SnapshotError("a close handler is running");
    s.section("idle");
    s.same(idle.root, "the idle CSM's records lie elsewhere in this phone");
    s.list(idle.queue, 9, [&s](State::Pending &message) {
        s.field(message.code);
        s.field(message.parameter);
        s.field(message.traced);
    });
    s.field(idle.delivery_scheduled);
    s.list(idle.recent, 20, [&s](Delivery &delivery) {
        s.field(delivery.tick);
        s.field(delivery.code);
        s.field(delivery.parameter);
        s.field(delivery.result);
    });
    s.field(idle.delivered);
    s.field(idle.windows);
    s.field(idle.window_guis);
    s.field(idle.closed);
    s.field(idle.own_handler_calls);
    s.field(idle.own_close_calls);
    if (s.restoring()) idle.closing.clear();
}

void Idle::revive(const Scheduler::Saved &entry) {
    if (entry.tag.owner == Scheduler::Owner::kIdleClock) {
        const uint64_t tick = entry.tag.key;
        phone_.scheduler().restore(entry, [this, tick] { clock_turned(tick); });
    } else {
        phone_.scheduler().restore(entry, [this] { delivery_due(); });
    }
}

}  // namespace phone

namespace phone::services {

// A message for any other process finds no one: it is dropped, and the
// sender learns it from the result, 0.
uint64_t SendMessage(Phone &phone, ServiceCall &call) {
    if (call.arg(0) != Idle::kProcess) return 0;
    return phone.idle().post(call.arg(1), call.arg(2)) ? 1 : 0;
}

uint64_t CsmRootAddress(Phone &phone, ServiceCall &) { return phone.idle().csm_root(); }
uint64_t FindCsm(Phone &phone, ServiceCall &call) { return phone.idle().find_csm(call.arg(0)); }
uint64_t IsGuiOnTop(Phone &phone, ServiceCall &call) { return phone.idle().gui_on_top(call.arg(0)) ? 1 : 0; }
uint64_t TopGui(Phone &phone, ServiceCall &) { return phone.idle().top_gui(); }
uint64_t GuiItemData(Phone &phone, ServiceCall &call) { return phone.idle().gui_item_data(call.arg(0), call.arg(1)); }
uint64_t CloseAndUnloadAddress(Phone &phone, ServiceCall &) { return phone.idle().close_and_unload_routine(); }

}  // namespace phone::services
