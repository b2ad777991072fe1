// The screen: a 16-bit RGB 5-6-5 framebuffer and the drawing services.
#pragma once

namespace phone {

class Phone;

class Display {
 public:
    explicit Display(Phone &phone) : phone_(phone) {}

 private:
    Phone &phone_;
};

}  // namespace phone
