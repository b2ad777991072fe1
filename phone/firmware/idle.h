// The idle CSM (the task that owns the standby screen), its message queue,
// the GUI tree above it, and the firmware's close-and-unload routine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace phone {

class Phone;

class Idle {
 public:
    explicit Idle(Phone &phone);
    ~Idle();

    // Queues a message for the idle CSM's task; messages are delivered one at
    // a time, in order, to whatever handler word 0 of the CSM's descriptor
    // holds at delivery.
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

 private:
    struct State;
    Phone &phone_;
    std::unique_ptr<State> state_;
};

}  // namespace phone
