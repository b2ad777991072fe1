#include "run/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

namespace phone {

namespace {

// Writes all of text, or gives up quietly: the bar is decoration, and a
// terminal that went away is no reason to stop a run.
void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written <= 0) return;
        text.remove_prefix(static_cast<size_t>(written));
    }
}

int Columns(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

}  // namespace

std::string ProgressLine(int percent, std::string_view label, int columns) {
    percent = std::clamp(percent, 0, 100);
    const std::string tail = fmt::format(" {:3}%  {}", percent, label);
    const int room = columns - 1 - static_cast<int>(tail.size()) - 2;  // the last column stays free
    if (room < 10) return fmt::format("{:3}%", percent).substr(0, static_cast<size_t>(std::max(columns - 1, 0)));
    const int width = std::min(room, 50);
    const int done = width * percent / 100;
    return "[" + std::string(static_cast<size_t>(done), '#') + std::string(static_cast<size_t>(width - done), ' ') + "]" + tail;
}

ProgressBar::ProgressBar(int fd, bool shown) : fd_(fd), shown_(shown && isatty(fd)) {}

void ProgressBar::update(int percent, std::string_view label) {
    if (!shown_) return;
    percent_ = percent;
    label_ = label;
    draw();
}

void ProgressBar::clear() {
    if (!shown_ || !drawn_) return;
    // Back to the line's start and erase it.
    WriteAll(fd_, "\r\033[K");
    drawn_ = false;
}

void ProgressBar::redraw() {
    if (shown_ && !drawn_) draw();
}

void ProgressBar::draw() {
    // The width is asked every time: the terminal may have been resized.
    WriteAll(fd_, "\r" + ProgressLine(percent_, label_, Columns(fd_)) + "\033[K");
    drawn_ = true;
}

}  // namespace phone
