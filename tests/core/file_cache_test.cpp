// The cache of decoded files: a file is decoded once, and again only when
// its time or size changed; what is missing or not a file gives nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "firmware/file_cache.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

class FileCacheTest : public ::testing::Test {
 protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "file-cache-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        file = folder / "prompt.txt";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    // The file's text as decoded, or nothing for an empty file; counts the
    // decodes.
    const std::string *get(std::optional<uint64_t> generation = std::nullopt) {
        return cache.get(
            file,
            [this](const fs::path &f) -> std::optional<std::string> {
                ++decodes;
                std::ifstream in(f);
                std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (text.empty()) return std::nullopt;
                return text;
            },
            generation);
    }
    void write(const std::string &text) { std::ofstream(file, std::ios::trunc) << text; }

    fs::path folder, file;
    FileCache<std::string> cache{4};
    int decodes = 0;
};

// Each step changes the file (or not) and says what the next get gives and
// whether it decoded.
struct CacheStep {
    const char *what;
    std::function<void(const fs::path &file)> change;
    std::optional<std::string> gives;
    bool decodes;
};

TEST_F(FileCacheTest, DecodesAgainOnlyWhenTheFileChanged) {
    const auto first_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const std::vector<CacheStep> steps = {
        {"first get",
         [&](const fs::path &f) {
             std::ofstream(f) << "aaaa";
             fs::last_write_time(f, first_time);
         },
         "aaaa", true},
        {"unchanged", [](const fs::path &) {}, "aaaa", false},
        // Same size, later time: a rewrite a size check alone would miss.
        {"same size, new time",
         [&](const fs::path &f) {
             std::ofstream(f, std::ios::trunc) << "bbbb";
             fs::last_write_time(f, first_time + std::chrono::seconds(1));
         },
         "bbbb", true},
        // Same time, new size: a file put back with its old time.
        {"new size, same time",
         [&](const fs::path &f) {
             std::ofstream(f, std::ios::trunc) << "ccccc";
             fs::last_write_time(f, first_time + std::chrono::seconds(1));
         },
         "ccccc", true},
        // Only nanoseconds apart: the whole time counts, not just seconds.
        {"time a nanosecond on",
         [&](const fs::path &f) {
             std::ofstream(f, std::ios::trunc) << "ddddd";
             fs::last_write_time(f, first_time + std::chrono::seconds(1) + std::chrono::nanoseconds(1));
         },
         "ddddd", true},
        {"removed", [](const fs::path &f) { fs::remove(f); }, std::nullopt, false},
        {"back with the same time and size",
         [&](const fs::path &f) {
             std::ofstream(f) << "eeeee";
             fs::last_write_time(f, first_time + std::chrono::seconds(1) + std::chrono::nanoseconds(1));
         },
         "eeeee", true},
        {"a folder in its place",
         [](const fs::path &f) {
             fs::remove(f);
             fs::create_directory(f);
         },
         std::nullopt, false},
        {"a file that decodes to nothing",
         [](const fs::path &f) {
             fs::remove(f);
             std::ofstream{f};
         },
         std::nullopt, true},
        {"still nothing, not decoded again", [](const fs::path &) {}, std::nullopt, false},
    };
    for (const CacheStep &step : steps) {
        step.change(file);
        const int before = decodes;
        const std::string *got = get();
        EXPECT_EQ(got ? std::optional(*got) : std::nullopt, step.gives) << step.what;
        EXPECT_EQ(decodes > before, step.decodes) << step.what;
    }
}

TEST_F(FileCacheTest, KeepsSeveralFilesApartAndStaysBounded) {
    FileCache<std::string> small(2);
    auto decode = [](const fs::path &f) -> std::optional<std::string> { return f.filename().string(); };
    for (int round = 0; round < 2; ++round) {
        for (const char *name : {"a", "b", "c", "d", "e"}) {
            std::ofstream(folder / name) << name;
            const std::string *got = small.get(folder / name, decode);
            ASSERT_NE(got, nullptr) << name;
            EXPECT_EQ(*got, name);
        }
    }
}

// With the drives' files generation, the file system is asked only when
// the generation moved: the caller vouches that nothing changed before.
TEST_F(FileCacheTest, AtTheSameGenerationTheKeptCopyServesWithoutLooking) {
    write("aaaa");
    ASSERT_NE(get(7), nullptr);
    fs::remove(file);
    const std::string *kept = get(7);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(*kept, "aaaa");
    EXPECT_EQ(get(8), nullptr) << "a new generation looks at the file";
    write("bb");
    ASSERT_NE(get(9), nullptr);
    EXPECT_EQ(*get(9), "bb");
    EXPECT_EQ(decodes, 2);
}

}  // namespace
}  // namespace phone::testing
