// The progress bar of a run: one line on a terminal, drawn over itself and
// cleared whenever anything else is printed, so no other line ever starts
// inside it.
#pragma once

#include <string>
#include <string_view>

namespace phone {

class ProgressBar {
 public:
    // A bar on fd, when fd is a terminal and shown is true; otherwise every
    // call does nothing.
    ProgressBar(int fd, bool shown);
    ~ProgressBar() { clear(); }
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;

    bool shown() const { return shown_; }
    // Draws the bar at percent done, with a label after it ("13:05").
    void update(int percent, std::string_view label);
    // Takes the bar off the screen before other output...
    void clear();
    // ...and puts it back after.
    void redraw();
    // Takes the bar off for good: the run is over.
    void finish() {
        clear();
        shown_ = false;
    }

 private:
    void draw();

    int fd_;
    bool shown_;
    bool drawn_ = false;
    int percent_ = 0;
    std::string label_;
};

// The bar's line for a terminal that many columns wide: never wider than
// columns - 1, so the terminal never wraps it onto a new line.
std::string ProgressLine(int percent, std::string_view label, int columns);

}  // namespace phone
