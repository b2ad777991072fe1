// The idle CSM (the task that owns the standby screen), its message queue,
// the GUI tree above it, and the firmware's close-and-unload routine.
//
// The records the modules read live in firmware data: the CSM root (word 1
// the idle CSM's id), the CSM record (word 2 its descriptor, word 11 the idle
// GUI's id), and the firmware's own 40-byte descriptor, whose word 0 and
// word 6 are real guest addresses of firmware routines, so a module that
// saved them can call them like any handler.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "../scheduler.h"

namespace phone {

class Phone;
class StateStream;

class Idle {
 public:
    // The idle CSM's task: the only process SendMessage delivers to.
    static constexpr uint32_t kProcess = 0x4209;
    static constexpr uint32_t kCsmId = 0x2C;
    static constexpr uint32_t kGuiId = 0x51;
    // Messages the phone sends the idle CSM on its own. The firmware's own
    // handler repaints the idle screen on these and answers 1; any other
    // code it leaves alone and answers 0.
    static constexpr uint32_t kRedrawMessage = 0x1E0;  // a window above the idle screen closed
    static constexpr uint32_t kClockMessage = 0x1E1;   // the clock turned to a new minute

    explicit Idle(Phone &phone);
    ~Idle();

    // Queues a message for the idle CSM's task; messages are delivered one at
    // a time, in order, to whatever handler word 0 of the CSM's descriptor
    // holds at delivery. This is the sender outside the system (the settings
    // editor, a scenario): its messages and their results are traced.
    void send(uint32_t code, uint32_t parameter);

    // Another window opens on top of the idle screen, or closes again (the
    // idle CSM then gets a message so overlays are redrawn).
    void open_window(const std::string &title);
    void close_window();
    bool idle_on_top() const;

    // The idle CSM closes: word 6 of its descriptor runs.
    void close();
    bool closed() const;

    // Messages that reached the firmware's own idle handler, and how many.
    uint64_t own_handler_calls() const;
    // Calls of the firmware's own close handler.
    uint64_t own_close_calls() const;

    // A delivered message and what the handler chain answered.
    struct Delivery {
        uint64_t tick;
        uint32_t code;
        uint32_t parameter;
        uint32_t result;
    };
    // The most recent deliveries, oldest first (a bounded window, so a long
    // run with a chatty module keeps no unbounded history).
    const std::deque<Delivery> &recent_deliveries() const;
    uint64_t delivered() const;
    size_t queued() const;

    // Guest addresses of the firmware records and routines.
    uint32_t csm_record() const;
    uint32_t own_descriptor() const;
    uint32_t own_message_handler() const;
    uint32_t own_close_handler() const;
    uint32_t canvas() const;

    // Service side.
    // Queues a message from a module (not traced). False when nobody takes
    // it (the idle CSM has closed).
    bool post(uint32_t code, uint32_t parameter);
    uint32_t csm_root() const;
    uint32_t find_csm(uint32_t id) const;  // 0 for no such CSM
    bool gui_on_top(uint32_t gui_id) const;
    uint32_t top_gui() const;  // 0 when nothing is shown
    uint32_t gui_item_data(uint32_t gui, uint32_t item) const;  // 0 when there is none
    uint32_t close_and_unload_routine() const;

 
    void walk_state(StateStream &s);
    // Schedules again the clock's or a delivery's entry of a state come back.
    void revive(const Scheduler::Saved &entry);

 private:
    void add_routines();
    void lay_out_records();
    void clock_turned(uint64_t tick);
    void delivery_due();
    bool enqueue(uint32_t code, uint32_t parameter, bool traced);
    void schedule_delivery();
    void deliver_next();
    void schedule_clock(uint64_t tick);

    struct State;
    Phone &phone_;
    std::unique_ptr<State> state_;
};

}  // namespace phone
