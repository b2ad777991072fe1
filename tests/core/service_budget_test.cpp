// A callback that calls one service for ever is a runaway however much or
// little the service does: each call takes the service's cost from the
// callback's budget, so a loop on a file open is stopped after far fewer
// calls, and far fewer instructions of its own, than one on a register read.
#include "support/phone_fixture.h"

namespace phone {
// The engine by its name in the cases' descriptions.
static void PrintTo(CpuEngine engine, std::ostream *out) { *out << CpuEngineName(engine); }
}  // namespace phone

namespace phone::testing {
namespace {

struct TreadCase {
    const char *name;
    uint32_t service;  // Treadmill's setting
    // The share of the budget the module's own instructions took when it
    // was stopped: the rest went to the service calls.
    double least_share, most_share;
};
void PrintTo(const TreadCase &c, std::ostream *out) { *out << c.name; }

class ServiceLoop : public PhoneTest, public ::testing::WithParamInterface<std::tuple<TreadCase, CpuEngine>> {};

TEST_P(ServiceLoop, IsStoppedAsARunawayOfItsModule) {
    expect_fault = true;
    const TreadCase &c = std::get<0>(GetParam());
    config.cpu = std::get<1>(GetParam());
    write_settings(4, "Treadmill", {{"service", c.service}});
    Module &treadmill = load("Treadmill");
    const uint64_t before = phone().instructions(treadmill);
    EXPECT_THROW(phone().run_for(100), ModuleFaultError);

    const auto faults = events("fault");
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].module, "Treadmill");
    EXPECT_EQ(faults[0].string("fault"), "runaway");
    EXPECT_EQ(faults[0].tick, 10u);
    EXPECT_TRUE(treadmill.contains(static_cast<uint32_t>(faults[0].number("pc")))) << faults[0].text;

    const double share = double(phone().instructions(treadmill) - before) / double(config.callback_budget);
    EXPECT_GE(share, c.least_share);
    EXPECT_LE(share, c.most_share);
}

INSTANTIATE_TEST_SUITE_P(
    Services, ServiceLoop,
    ::testing::Combine(
        ::testing::Values(
            // A few instructions a call against thousands for the service.
            TreadCase{"OpeningAMissingFile", 1, 0.0, 0.01},
            TreadCase{"AskingForFreeSpace", 2, 0.0, 0.01},
            // A register read costs a few instructions' worth: the loop's
            // own instructions take a good share of the budget.
            TreadCase{"ReadingTheKeypadState", 3, 0.1, 1.0},
            // 64 KiB a call: the bytes moved cost far more than the call.
            TreadCase{"CopyingMemory", 4, 0.0, 0.01}),
        ::testing::Values(CpuEngine::kDynarmic, CpuEngine::kUnicorn)),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + "On" +
               (std::get<1>(info.param) == CpuEngine::kDynarmic ? "Dynarmic" : "Unicorn");
    });

}  // namespace
}  // namespace phone::testing
