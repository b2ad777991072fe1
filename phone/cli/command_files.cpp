#include "command_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "host_file.h"
#include "input_error.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

// A file as the file system knows it, whatever names lead to it.
struct Identity {
    dev_t device;
    ino_t inode;
    bool operator==(const Identity &) const = default;
};

// Where a path leads: the file there, if any, and the folders that hold it,
// each by its identity; and the path with its links and ".." resolved as
// far as it exists, for the part that does not.
struct Place {
    fs::path resolved;
    std::optional<Identity> file;
    bool folder = false;
    // A regular file or a folder: writing to a device or a pipe (/dev/null,
    // /dev/stdout) replaces nothing.
    bool ordinary = true;
    std::vector<Identity> around;  // innermost first
};

// Where a link that leads to nothing yet leads: a file written through it
// is made there.
fs::path Followed(fs::path path) {
    std::error_code ec;
    for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(path, ec)) && !fs::exists(path, ec); ++hops) {
        const fs::path target = fs::read_symlink(path, ec);
        if (ec) break;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

Place Locate(const fs::path &path) {
    Place place;
    place.resolved = ResolvedPath(Followed(path.empty() ? fs::path(".") : path));
    struct stat st {};
    if (::stat(place.resolved.c_str(), &st) == 0) {
        place.file = Identity{st.st_dev, st.st_ino};
        place.folder = S_ISDIR(st.st_mode);
        place.ordinary = S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
    }
    // The resolved path's existing part has no links left, so its prefixes
    // are the folders the file really lies in.
    for (fs::path up = place.resolved; up.has_relative_path();) {
        up = up.parent_path();
        if (::stat(up.c_str(), &st) == 0) place.around.push_back({st.st_dev, st.st_ino});
    }
    return place;
}

// Whether two places are one file, or one file to be.
bool Same(const Place &a, const Place &b) {
    if (a.file && b.file) return *a.file == *b.file;
    return a.resolved == b.resolved;
}

// Whether inner lies somewhere in folder (not being it).
bool Inside(const Place &inner, const Place &folder) {
    if (Same(inner, folder)) return false;
    if (folder.file && std::find(inner.around.begin(), inner.around.end(), *folder.file) != inner.around.end()) {
        return true;
    }
    const auto [end, unused] = std::mismatch(folder.resolved.begin(), folder.resolved.end(), inner.resolved.begin(),
                                             inner.resolved.end());
    return end == folder.resolved.end();
}

}  // namespace

void CommandFiles::read(const fs::path &path, std::string what) { inputs_.push_back({path, std::move(what)}); }

void CommandFiles::write(const fs::path &file, std::string what, std::string option) {
    outputs_.push_back({file, std::move(what), std::move(option), Kind::kFile});
}

void CommandFiles::replace(const fs::path &folder, std::string what, std::string option) {
    outputs_.push_back({folder, std::move(what), std::move(option), Kind::kReplaced});
}

void CommandFiles::write_in(const fs::path &folder, std::string what, std::string option) {
    outputs_.push_back({folder, std::move(what), std::move(option), Kind::kHolder});
}

void CommandFiles::remove(const fs::path &path, std::string what) {
    outputs_.push_back({path, std::move(what), {}, Kind::kRemoved});
}

void CommandFiles::check() const {
    std::vector<Place> in, out;
    for (const Input &input : inputs_) in.push_back(Locate(input.path));
    for (const Output &output : outputs_) out.push_back(Locate(output.path));
    auto fail = [&](size_t o, const std::string &fault) {
        const Output &output = outputs_[o];
        const std::string name = output.path.string();
        return InputError(fmt::format("{}: {}", output.option.empty() ? name : output.option + " " + name, fault));
    };
    // What the output would do to an input it is, or holds.
    auto spoils = [&](size_t o) {
        return outputs_[o].kind == Kind::kRemoved ? fmt::format("it would be removed as {}", outputs_[o].what)
                                                  : fmt::format("{} would replace it", outputs_[o].what);
    };

    for (size_t o = 0; o < outputs_.size(); ++o) {
        const Output &output = outputs_[o];
        if (output.kind != Kind::kFile) continue;
        if (out[o].folder) throw fail(o, fmt::format("is a folder, not a file for {}", output.what));
        // A file the user names must have a folder to go in: one that is
        // there, or one the command makes.
        if (output.option.empty()) continue;
        const fs::path parent = output.path.parent_path();
        const Place folder = Locate(parent);
        bool made = false;
        for (size_t p = 0; p < outputs_.size() && !made; ++p) {
            made = (outputs_[p].kind == Kind::kHolder || outputs_[p].kind == Kind::kReplaced) && Same(folder, out[p]);
        }
        if (!folder.folder && !made) {
            throw fail(o, fmt::format("no folder {} to write {} in", parent.empty() ? "." : parent.string(), output.what));
        }
    }

    for (size_t o = 0; o < outputs_.size(); ++o) {
        // A device or a pipe is written, not replaced.
        if (out[o].file && !out[o].ordinary) continue;
        const Kind kind = outputs_[o].kind;
        for (size_t i = 0; i < inputs_.size(); ++i) {
            if (!in[i].file) continue;  // nothing there to lose
            const Input &input = inputs_[i];
            if (Same(out[o], in[i])) {
                throw fail(o, fmt::format("is {} ({}); {}", input.what, input.path.string(),
                                          kind == Kind::kHolder ? fmt::format("{} would change it", outputs_[o].what)
                                                                : spoils(o)));
            }
            if (in[i].folder && Inside(out[o], in[i])) {
                throw fail(o, fmt::format("lies in {} ({}); {} would change it", input.what, input.path.string(),
                                          outputs_[o].what));
            }
            if ((kind == Kind::kReplaced || kind == Kind::kRemoved) && Inside(in[i], out[o])) {
                throw fail(o, fmt::format("holds {} ({}); {}", input.what, input.path.string(), spoils(o)));
            }
        }
        if (kind == Kind::kRemoved) continue;
        // Nor may two outputs be one file, or one lie in a folder another
        // makes anew. Folders the command writes in may be shared.
        for (size_t p = 0; p < o; ++p) {
            const Kind other = outputs_[p].kind;
            if (other == Kind::kRemoved) continue;
            if (Same(out[o], out[p]) && (kind != Kind::kHolder || other != Kind::kHolder)) {
                throw fail(o, fmt::format("{} would replace {}", outputs_[o].what, outputs_[p].what));
            }
            if (other == Kind::kReplaced && Inside(out[o], out[p])) {
                throw fail(o, fmt::format("lies in {} ({}), which is made anew", outputs_[p].what,
                                          outputs_[p].path.string()));
            }
            if (kind == Kind::kReplaced && Inside(out[p], out[o])) {
                throw fail(p, fmt::format("lies in {} ({}), which is made anew", outputs_[o].what,
                                          outputs_[o].path.string()));
            }
        }
    }
}

}  // namespace phone
