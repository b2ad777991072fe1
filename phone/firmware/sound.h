// The sound player.
#pragma once

namespace phone {

class Phone;

class Sound {
 public:
    explicit Sound(Phone &phone) : phone_(phone) {}

 private:
    Phone &phone_;
};

}  // namespace phone
