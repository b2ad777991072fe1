// The idle CSM (the task that owns the standby screen), its messages and
// the GUI tree above it.
#pragma once

namespace phone {

class Phone;

class Idle {
 public:
    explicit Idle(Phone &phone) : phone_(phone) {}

 private:
    Phone &phone_;
};

}  // namespace phone
