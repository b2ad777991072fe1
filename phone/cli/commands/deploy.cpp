#include "commands/deploy.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "command_files.h"
#include "data_folder.h"
#include "exit_codes.h"
#include "host_file.h"
#include "loader.h"
#include "settings.h"
#include "text.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

constexpr const char *kModules[] = {"Lumbrado", "Quillet", "Sornevak", "Tessaly"};

// The drives' folders, as the modules name them: settings files on drive 4
// (the memory card), Sornevak's prompts where its default settings look.
constexpr const char *kSettingsFolder = "4/DAze/etc";
constexpr const char *kPromptFolder = "0/DAze/sndElfs/Sornevak";
constexpr const char *kElfFolder = "elf";
// The largest file copied: the prompts are tens of kilobytes.
constexpr uint64_t kMaxCopiedFileSize = 16 * 1024 * 1024;

// A file to copy: from the data folder, to a place in the deploy folder.
struct Copy {
    fs::path from;
    fs::path to;
};

std::string Readme(size_t prompts, const std::vector<std::string> &others) {
    std::string text = fmt::format(
        "The resident modules, laid out as they go onto the phone.\n"
        "\n"
        "{elf}/\n"
        "    Lumbrado.elf, Quillet.elf, Sornevak.elf, Tessaly.elf, without their\n"
        "    symbols. Copy them into the folder from which the phone's ELF loader\n"
        "    starts modules: each starts with the phone and stays resident.\n"
        "\n"
        "{etc}/  ->  4:\\DAze\\etc\\\n"
        "    Each module's default settings file (Lumbrado.bcfg, Quillet.bcfg,\n"
        "    Sornevak.bcfg, Tessaly.bcfg), for the settings editor. A phone without\n"
        "    a memory card reads them from 0:\\DAze\\etc\\ instead. A module that finds\n"
        "    no settings file writes its defaults there itself when it starts.\n"
        "\n"
        "{prompts}/  ->  0:\\DAze\\sndElfs\\Sornevak\\\n"
        "    Sornevak's {count} spoken prompts (WAV) and Sornevak.png, the picture it\n"
        "    shows on the idle screen. Another folder serves as well once Sornevak's\n"
        "    settings name it (its first item, the folder of its sounds).\n",
        fmt::arg("elf", kElfFolder), fmt::arg("etc", kSettingsFolder), fmt::arg("prompts", kPromptFolder),
        fmt::arg("count", prompts));
    for (const auto &other : others) text += "\n" + other;
    return text;
}

// The folder of Sornevak's prompts and picture in the data folder, read
// whole.
fs::path PromptPack(const fs::path &data) { return data / "packs" / "Sornevak"; }

// What the deploy copies, all of it checked to be there; throws
// std::runtime_error naming the first file missing. Each copy's place is
// relative to the deploy folder.
std::vector<Copy> Plan(const fs::path &data) {
    std::vector<Copy> copies;
    auto need = [&](const fs::path &from, const fs::path &to) {
        std::error_code ec;
        if (!fs::is_regular_file(from, ec)) {
            throw std::runtime_error(fmt::format("{}: missing: the build or install that holds this phone is incomplete",
                                                 from.string()));
        }
        copies.push_back({from, to});
    };
    for (const char *module : kModules) {
        need(data / "stripped" / fmt::format("{}.elf", module), fs::path(kElfFolder) / fmt::format("{}.elf", module));
        need(data / "settings" / fmt::format("{}.bcfg", module),
             fs::path(kSettingsFolder) / fmt::format("{}.bcfg", module));
    }
    const fs::path pack = PromptPack(data);
    need(pack / "Sornevak.png", fs::path(kPromptFolder) / "Sornevak.png");
    std::error_code ec;
    std::vector<fs::path> prompts;
    for (const auto &entry : fs::directory_iterator(pack, ec)) {
        if (entry.path().extension() == ".wav") prompts.push_back(entry.path());
    }
    if (ec) throw std::runtime_error(fmt::format("{}: {}", pack.string(), ec.message()));
    std::sort(prompts.begin(), prompts.end());
    for (const auto &prompt : prompts) need(prompt, fs::path(kPromptFolder) / prompt.filename());
    return copies;
}

// The folder on drive 0 or 4 a module's default settings name for its
// files ("0:\DAze\sndElfs\Horalet\"), as a place in the deploy folder;
// nothing when no text item is such a folder. Also the folder as the
// module names it.
std::optional<std::pair<fs::path, std::string>> PackPlace(const SettingsBlock &block) {
    for (const auto &item : block.items()) {
        if (item.kind != ItemKind::kText) continue;
        const std::string value = block.text(item);
        if (value.size() < 4 || (value[0] != '0' && value[0] != '4') || value.substr(1, 2) != ":\\" ||
            value.back() != '\\') {
            continue;
        }
        fs::path place(value.substr(0, 1));
        std::string_view rest = std::string_view(value).substr(3);
        bool inside = rest.size() > 1;  // a folder in the drive, not its root
        while (!rest.empty()) {
            const size_t slash = rest.find('\\');
            const std::string_view name = rest.substr(0, slash);
            if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) inside = false;
            place /= std::string(name);
            rest.remove_prefix(std::min(slash + 1, rest.size()));
        }
        if (inside) return std::pair(place, value);
    }
    return std::nullopt;
}

// A module of the user's own: its ELF file, stripped as the build strips the
// phone's; its default settings file when it has a settings block; and the
// files of its pack folder: a folder beside the ELF file named as the last
// folder of the place its default settings name, copied to that place.
// Adds to copies what is copied as it is; returns the README's words.
struct OtherModule {
    fs::path elf;
    std::string name;
    std::optional<SettingsBlock> defaults;
    fs::path pack_folder;  // beside the ELF file; empty when there is none
    fs::path pack_place;   // in the deploy folder
    std::string pack_guest;  // as the module names it
};

OtherModule PlanOtherModule(const fs::path &elf, std::vector<Copy> &copies) {
    OtherModule module{elf, elf.stem().string(), std::nullopt, {}, {}, {}};
    if (std::find(std::begin(kModules), std::end(kModules), module.name) != std::end(kModules)) {
        throw std::runtime_error(fmt::format("{}: {} is one of the phone's own modules, deployed already", elf.string(),
                                             module.name));
    }
    const ElfImage image = ReadElf(elf);  // ElfError: one line naming the file
    if (image.config_size != 0) {
        module.defaults = SettingsBlock::FromElf(image);
        if (const auto pack = PackPlace(*module.defaults)) {
            const auto &[place, guest] = *pack;
            const fs::path folder = elf.parent_path() / place.filename();
            std::error_code ec;
            if (fs::is_directory(folder, ec)) {
                std::vector<fs::path> files;
                for (const auto &entry : fs::directory_iterator(folder, ec)) {
                    if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) {
                        throw std::runtime_error(fmt::format("{}: a pack folder holds only files", entry.path().string()));
                    }
                    files.push_back(entry.path());
                }
                if (ec) throw std::runtime_error(fmt::format("{}: {}", folder.string(), ec.message()));
                std::sort(files.begin(), files.end());
                for (const auto &file : files) copies.push_back({file, place / file.filename()});
                module.pack_folder = folder;
                module.pack_place = place;
                module.pack_guest = guest;
            }
        }
    }
    return module;
}

std::string OtherModuleWords(const OtherModule &module) {
    std::string words = fmt::format("{}/{}.elf\n    {}, a module of your own, without its symbols.\n", kElfFolder,
                                    module.name, module.name);
    if (module.defaults) {
        words += fmt::format("{}/{}.bcfg  ->  4:\\DAze\\etc\\\n    Its default settings file.\n", kSettingsFolder,
                             module.name);
    }
    if (!module.pack_folder.empty()) {
        words += fmt::format("{}/  ->  {}\n    The files of its folder {}, where its settings look for them.\n",
                             module.pack_place.generic_string(), module.pack_guest, module.pack_folder.filename().string());
    }
    return words;
}

// The ELF file without its symbols and debugging sections, by the cross
// toolchain's strip (run directly, never through a shell).
std::vector<uint8_t> Stripped(const fs::path &elf, const fs::path &scratch) {
    const std::string input = elf.string(), output = scratch.string();
    const char *argv[] = {"arm-none-eabi-strip", "-o", output.c_str(), input.c_str(), nullptr};
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char *const *>(argv), environ);
    if (error != 0) {
        throw std::runtime_error(fmt::format("{}: cannot strip it: arm-none-eabi-strip: {} (Debian's binutils-arm-none-eabi "
                                             "has it)",
                                             input, std::strerror(error)));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(fmt::format("{}: arm-none-eabi-strip could not strip it", input));
    }
    std::vector<uint8_t> bytes = ReadHostFile(scratch, kMaxCopiedFileSize);
    fs::remove(scratch);
    return bytes;
}

// Why folder cannot take the deploy, or "".
std::string Unfit(const fs::path &folder) {
    std::error_code ec;
    const fs::file_status status = fs::status(folder, ec);
    if (!fs::exists(status)) {
        // A link that leads nowhere is the user's: it is neither followed
        // nor replaced.
        if (fs::is_symlink(fs::symlink_status(folder, ec))) {
            return fmt::format("is a link to {}, which is not there: name a new or an empty folder",
                               fs::read_symlink(folder, ec).string());
        }
        return "";
    }
    if (!fs::is_directory(status)) return "exists and is not a folder";
    if (!fs::is_empty(folder, ec)) return ec ? ec.message() : "exists and is not empty: name a new or an empty folder";
    return "";
}

// A file's status, or none where there is no file.
std::optional<struct stat> Status(const fs::path &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// The layout is built in a folder of the deploy's own and put in place only
// when it is whole, so the deploy folder is never seen half filled: a
// deploy that fails or is killed leaves it as it was (absent, or empty),
// and a second deploy into it works.
class Staging {
 public:
    // folder: what the user named, for messages; target: the folder it
    // resolves to, new or empty. Throws std::runtime_error.
    Staging(fs::path folder, fs::path target) : folder_(std::move(folder)), target_(std::move(target)) {
        const auto here = Status(target_), parent = Status(target_.parent_path());
        // A new folder is the staging folder renamed. An empty one stays the
        // folder it is (its owner, its mode, a shell standing in it, a disk
        // mounted on it) and takes the layout entry by entry; it is staged
        // beside it where the rename stays on one file system and the
        // folder above lets one be made, and else inside it.
        fill_in_place_ = here.has_value();
        std::vector<fs::path> places;
        if (!here || (parent && parent->st_dev == here->st_dev)) places.push_back(target_.parent_path());
        if (here) places.push_back(target_);
        int error = 0;
        for (const fs::path &place : places) {
            std::string name = (place / fmt::format(".{}.deploy-XXXXXX", target_.filename().string())).string();
            if (::mkdtemp(name.data())) {
                staging_ = name;
                break;
            }
            error = errno;
        }
        if (staging_.empty()) throw Fault(folder_, std::strerror(error));
        if (!here) {
            // mkdtemp makes it private; renamed into place it is a new
            // folder like any other.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            if (::chmod(staging_.c_str(), 0777 & ~mask) != 0) throw Fault(folder_, std::strerror(errno));
        }
    }
    ~Staging() {
        std::error_code ec;
        if (!staging_.empty()) fs::remove_all(staging_, ec);
    }
    Staging(const Staging &) = delete;
    Staging &operator=(const Staging &) = delete;

    // Writes bytes at a place relative to the deploy folder.
    void write(const fs::path &to, const std::vector<uint8_t> &bytes) const {
        std::error_code ec;
        fs::create_directories(staging_ / to.parent_path(), ec);
        if (ec) throw Fault(folder_ / to.parent_path(), ec.message());
        try {
            WriteHostFile(staging_ / to, bytes);
        } catch (const HostFileError &error) {
            throw Fault(folder_ / to, error.fault());
        }
    }

    // Where a place relative to the deploy folder is staged.
    fs::path path(const fs::path &to) const { return staging_ / to; }

    // Puts the whole layout in place.
    void place() {
        if (!fill_in_place_) {
            if (::rename(staging_.c_str(), target_.c_str()) != 0) throw Fault(folder_, std::strerror(errno));
            staging_.clear();
            return;
        }
        // README.txt last: a folder that has it is whole.
        std::vector<fs::path> entries;
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator(staging_, ec)) entries.push_back(entry.path().filename());
        if (ec) throw Fault(folder_, ec.message());
        std::sort(entries.begin(), entries.end(), [](const fs::path &a, const fs::path &b) {
            return std::pair(a == "README.txt", a) < std::pair(b == "README.txt", b);
        });
        for (size_t k = 0; k < entries.size(); ++k) {
            if (::rename((staging_ / entries[k]).c_str(), (target_ / entries[k]).c_str()) != 0) {
                const int error = errno;
                for (size_t moved = 0; moved < k; ++moved) fs::remove_all(target_ / entries[moved], ec);
                throw Fault(folder_ / entries[k], std::strerror(error));
            }
        }
    }

 private:
    static std::runtime_error Fault(const fs::path &path, const std::string &fault) {
        return std::runtime_error(fmt::format("{}: {}", path.string(), fault));
    }

    fs::path folder_, target_, staging_;
    bool fill_in_place_ = false;
};

}  // namespace

int Deploy(const fs::path &folder, const std::vector<fs::path> &modules, std::ostream &out, std::ostream &err) {
    if (const std::string fault = Unfit(folder); !fault.empty()) {
        err << fmt::format("phone deploy: {}: {}\n", folder.string(), fault);
        return kExitBadInput;
    }
    try {
        const fs::path data = DataFolder();
        std::vector<Copy> copies = Plan(data);
        const size_t prompts = std::count_if(copies.begin(), copies.end(),
                                             [](const Copy &c) { return c.to.extension() == ".wav"; });
        std::vector<OtherModule> others;
        for (const auto &elf : modules) {
            others.push_back(PlanOtherModule(elf, copies));
            for (const auto &other : others) {
                if (&other != &others.back() && other.name == others.back().name) {
                    throw std::runtime_error(fmt::format("{}: a second module named {}", elf.string(), other.name));
                }
            }
        }
        // A module's files may not take the place of another's.
        std::map<fs::path, const fs::path *> places;
        for (const auto &copy : copies) {
            if (const auto [at, added] = places.emplace(copy.to, &copy.from); !added) {
                throw std::runtime_error(fmt::format("{}: goes where {} goes, {}", copy.from.string(),
                                                     at->second->string(), copy.to.generic_string()));
            }
        }
        // The layout may not land among what it is made from.
        CommandFiles files;
        files.read(PromptPack(data), "the folder of Sornevak's prompts");
        for (const auto &copy : copies) files.read(copy.from, "a file the deploy copies");
        for (const auto &other : others) {
            files.read(other.elf, "a module the deploy lays out");
            if (!other.pack_folder.empty()) files.read(other.pack_folder, "a module's pack folder");
        }
        files.replace(folder, "the deploy");
        files.check();
        // A link to a folder is followed (the link stays), and "phone/" and
        // "." name their folder.
        Staging staging(folder, ResolvedPath(folder));
        for (const auto &copy : copies) staging.write(copy.to, ReadHostFile(copy.from, kMaxCopiedFileSize));
        std::vector<std::string> words;
        for (const auto &other : others) {
            const fs::path elf = fs::path(kElfFolder) / (other.name + ".elf");
            staging.write(elf, Stripped(other.elf, staging.path(fs::path(kElfFolder) / (other.name + ".stripping"))));
            if (other.defaults) staging.write(fs::path(kSettingsFolder) / (other.name + ".bcfg"), other.defaults->bytes());
            words.push_back(OtherModuleWords(other));
        }
        const std::string text = Readme(prompts, words);
        staging.write("README.txt", std::vector<uint8_t>(text.begin(), text.end()));
        staging.place();
        out << fmt::format("{}: {} modules, {} settings files, {} prompts and Sornevak.png; README.txt says where each goes\n",
                           folder.string(), std::size(kModules) + others.size(),
                           std::size(kModules) + std::count_if(others.begin(), others.end(),
                                                               [](const OtherModule &m) { return m.defaults.has_value(); }),
                           prompts);
        return kExitOk;
    } catch (const std::runtime_error &error) {
        err << "phone deploy: " << error.what() << '\n';
        return kExitBadInput;
    }
}

}  // namespace phone
