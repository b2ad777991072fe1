/*
 * Lays out the resident modules in a new or empty host folder as they go onto the phone: each
 * module's stripped ELF and default settings, Sornevak's prompts and picture, and a README telling
 * where each folder goes. Deploy checks the destination, then Plan lists and checks every source
 * in the data folder before anything is written. If copying or writing fails, what was written is
 * removed again; every fault is one line on err with kRunBadInput.
 */
#include "deploy.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "data_folder.h"
#include "host_file.h"
#include "run.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

// Each name needs a stripped ELF and a settings file in the data folder; the summary counts
// modules from this list.
constexpr const char *kModules[] = {"Lumbrado", "Quillet", "Sornevak", "Tessaly"};

// The drives' folders, as the modules name them: settings files on drive 4
// (the memory card), Sornevak's prompts where its default settings look.
constexpr const char *kSettingsFolder = "4/DAze/etc";
constexpr const char *kPromptFolder = "0/DAze/sndElfs/Sornevak";
constexpr const char *kElfFolder = "elf";

// A file to copy: from the data folder, to a place under the deploy folder.
struct Copy {
    fs::path from;
    fs::path to;
};

// The doubled backslashes are only C++ escapes, so the file reads 4:\DAze\etc\; the folder names
// come from the same constants the copies use.
std::string Readme(size_t prompts) {
    return fmt::format(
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
}

// What the deploy copies, all of it checked to be there; throws
// std::runtime_error naming the first file missing.
std::vector<Copy> Plan(const fs::path &data, const fs::path &folder) {
    std::vector<Copy> copies;
    // A source whose status cannot be read counts as missing; the first one missing aborts the
    // whole plan.
    auto need = [&](const fs::path &from, const fs::path &to) {
        std::error_code ec;
        if (!fs::is_regular_file(from, ec)) {
            throw std::runtime_error(fmt::format("{}: missing: the build or install that holds this phone is incomplete",
                                                 from.string()));
        }
        copies.push_back({from, folder / to});
    };
    for (const char *module : kModules) {
        need(data / "stripped" / fmt::format("{}.elf", module), fs::path(kElfFolder) / fmt::format("{}.elf", module));
        need(data / "settings" / fmt::format("{}.bcfg", module),
             fs::path(kSettingsFolder) / fmt::format("{}.bcfg", module));
    }
    const fs::path pack = data / "packs" / "Sornevak";
    need(pack / "Sornevak.png", fs::path(kPromptFolder) / "Sornevak.png");
    std::error_code ec;
    std::vector<fs::path> prompts;
    for (const auto &entry : fs::directory_iterator(pack, ec)) {
        if (entry.path().extension() == ".wav") prompts.push_back(entry.path());
    }
    // Given ec, the iterator ends quietly on a read error, so ec is checked after the loop.
    if (ec) throw std::runtime_error(fmt::format("{}: {}", pack.string(), ec.message()));
    // Sorted so the copies come in one order whatever order the folder lists them in.
    std::sort(prompts.begin(), prompts.end());
    for (const auto &prompt : prompts) need(prompt, fs::path(kPromptFolder) / prompt.filename());
    return copies;
}

// Why folder cannot take the deploy, or "".
std::string Unfit(const fs::path &folder) {
    std::error_code ec;
    const fs::file_status status = fs::status(folder, ec);
    // A destination that is not there is fit, as is one whose status cannot be read; the later
    // create_directory is left to report any fault.
    if (!fs::exists(status)) return "";
    if (!fs::is_directory(status)) return "exists and is not a folder";
    // A failure of is_empty is reported by its own message rather than as not empty.
    if (!fs::is_empty(folder, ec)) return ec ? ec.message() : "exists and is not empty: name a new or an empty folder";
    return "";
}

}  // namespace

int Deploy(const fs::path &folder, std::ostream &out, std::ostream &err) {
    if (const std::string fault = Unfit(folder); !fault.empty()) {
        err << fmt::format("phone deploy: {}: {}\n", folder.string(), fault);
        return kRunBadInput;
    }
    std::vector<Copy> copies;
    try {
        copies = Plan(DataFolder(), folder);
    } catch (const std::runtime_error &error) {
        err << "phone deploy: " << error.what() << '\n';
        return kRunBadInput;
    }

    std::error_code ec;
    // Taken before anything is created: it decides whether cleanup removes the folder itself or
    // only its entries.
    const bool made = !fs::exists(folder, ec);
    try {
        fs::create_directory(folder);
        for (const auto &copy : copies) {
            fs::create_directories(copy.to.parent_path());
            fs::copy_file(copy.from, copy.to);
        }
        // Counted from the plan's .wav targets, so README and summary report what was copied.
        const size_t prompts = std::count_if(copies.begin(), copies.end(),
                                             [](const Copy &c) { return c.to.extension() == ".wav"; });
        const std::string text = Readme(prompts);
        WriteHostFile(folder / "README.txt", std::vector<uint8_t>(text.begin(), text.end()));
        // kModules counts the ELFs and the settings files alike, one of each per module.
        out << fmt::format("{}: {} modules, {} settings files, {} prompts and Sornevak.png; README.txt says where each goes\n",
                           folder.string(), std::size(kModules), std::size(kModules), prompts);
        return kRunOk;
    } catch (const fs::filesystem_error &error) {
        err << fmt::format("phone deploy: {}: {}\n", error.path1().string(), error.code().message());
    } catch (const HostFileError &error) {
        err << "phone deploy: " << error.what() << '\n';
    }
    // Nothing half laid out is left: the folder was new or empty.
    if (made) {
        fs::remove_all(folder, ec);
    } else {
        // The existing folder was empty before, so removing its entries restores it; errors during
        // cleanup are absorbed by ec.
        for (const auto &entry : fs::directory_iterator(folder, ec)) fs::remove_all(entry.path(), ec);
    }
    return kRunBadInput;
}

}  // namespace phone
