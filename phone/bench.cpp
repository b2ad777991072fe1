/*
 * Times the simulated phone on its modules. Each benchmark builds a phone on throwaway drives,
 * writes module settings, loads the module and runs a simulated day, reporting module instructions
 * per poll and simulated seconds per wall second. RunBenchmark picks benchmarks from a fixed table
 * by name.
 */
#include "bench.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "firmware/devices.h"
#include "phone.h"
#include "settings.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

// A phone on fresh drives in a temporary folder, removed afterwards.
class BenchPhone {
 public:
    BenchPhone() {
        std::string pattern = (fs::temp_directory_path() / "phone-bench-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so the string's own buffer is passed and
        // afterwards holds the folder's name.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
        root_ = pattern;
        config.start = std::chrono::sys_days(std::chrono::year(2026) / 12 / 12);
        // Drives 0 and 4, the two InitConfig looks on, map to writable subfolders named after
        // them.
        for (int drive : {0, 4}) config.drives[drive] = {DriveConfig::Mode::kWritable, root_ / std::to_string(drive)};
    }
    ~BenchPhone() {
        // The phone is destroyed before the folder holding its drives is removed; a failed removal
        // is ignored through ec.
        phone_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Writes a module's settings file on drive 4 with some items changed.
    void settings(const std::string &module, const std::vector<std::pair<std::string, uint32_t>> &values) {
        // Starts from the defaults built into the module's ELF, so items not named keep them; each
        // is found by its label.
        SettingsBlock block = SettingsBlock::FromElf(ReadElf(ModuleFile(module)));
        for (const auto &[label, value] : values) block.set_value(block.item(label), value);
        fs::create_directories(root_ / "4" / "DAze" / "etc");
        // 4:\DAze\etc\<module>.bcfg is the first path InitConfig tries, so the module starts with
        // these values.
        block.write(root_ / "4" / "DAze" / "etc" / (module + ".bcfg"));
    }

    Phone &phone() {
        // Made on first use, so config can still be changed until then.
        if (!phone_) phone_ = std::make_unique<Phone>(config);
        return *phone_;
    }

    static fs::path ModuleFile(const std::string &module) { return fs::path(PHONE_MODULES_DIR) / (module + ".elf"); }

    PhoneConfig config;

 private:
    fs::path root_;
    std::unique_ptr<Phone> phone_;
};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BenchLumbrado(std::ostream &out) {
    // One simulated day in firmware ticks: 86400 × 216 = 18,662,400.
    constexpr uint64_t kDay = 86400ull * kTicksPerSecond;
    out << "Lumbrado, polling every 216 ticks\n";
    for (bool music : {false, true}) {
        BenchPhone bench;
        // periods is check_each, the Check timer's interval: 216 ticks is one poll per simulated
        // second.
        bench.settings("Lumbrado", {{"periods", 216}});
        Phone &phone = bench.phone();
        phone.devices().set_music(music);
        Module &module = phone.load(BenchPhone::ModuleFile("Lumbrado"));
        // The counts as loaded are subtracted below, leaving only what the simulated day adds.
        const uint64_t instructions_at_start = phone.instructions(module);
        const uint64_t callbacks_at_start = module.callbacks;

        const auto start = std::chrono::steady_clock::now();
        phone.run_until(kDay);
        const double wall = Seconds(std::chrono::steady_clock::now() - start);

        // With music every poll is two callbacks: Check (which lights up)
        // and LightOff.
        const uint64_t callbacks = module.callbacks - callbacks_at_start;
        const uint64_t polls = music ? callbacks / 2 : callbacks;
        const uint64_t instructions = phone.instructions(module) - instructions_at_start;
        out << fmt::format("  music {:<3}  {:>6} polls in a simulated day, {:.1f} module instructions per poll\n",
                           music ? "on" : "off", polls, double(instructions) / double(polls));
        out << fmt::format("             day simulated in {:.3f} s of wall time: {:.0f} simulated seconds per second\n",
                           wall, 86400.0 / wall);
    }
}

struct Benchmark {
    const char *name;
    std::function<void(std::ostream &)> run;
};

const std::vector<Benchmark> &Benchmarks() {
    static const std::vector<Benchmark> benchmarks = {
        {"lumbrado", BenchLumbrado},
    };
    return benchmarks;
}

}  // namespace

bool RunBenchmark(const std::string &name, std::ostream &out) {
    bool found = false;
    for (const auto &benchmark : Benchmarks()) {
        // "all" runs every benchmark in table order; the result tells the caller whether the name
        // matched any.
        if (name == "all" || name == benchmark.name) {
            benchmark.run(out);
            found = true;
        }
    }
    return found;
}

}  // namespace phone
