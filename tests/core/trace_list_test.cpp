// The trace's one list of kinds, fields and lanes (trace.def): the table in
// docs/trace.md is the list, its lanes name what the trace has, and nothing
// can record an event the list does not have.
#include <stdexcept>

#include <fmt/format.h>

#include "support/phone_fixture.h"
#include "trace_kinds.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

std::string TypeName(FieldType type) {
    switch (type) {
        case FieldType::kNumber: return "number";
        case FieldType::kNumbers: return "numbers";
        case FieldType::kText: return "text";
        case FieldType::kFlag: return "true/false";
    }
    return "";
}

// The table as docs/trace.md has it: one row per kind, in the list's order.
std::string TraceTable() {
    std::string table = "| kind | what it records | fields | timeline |\n|---|---|---|---|\n";
    for (const KindInfo &kind : TraceKinds()) {
        std::string fields;
        for (const FieldInfo &field : kind.fields) {
            fields += fmt::format("{}`{}` ({}{}{})", fields.empty() ? "" : ", ", field.name, TypeName(field.type),
                                  *field.note ? ": " : "", field.note);
        }
        table += fmt::format("| `{}` | {} | {} | {} |\n", kind.name, kind.what, fields.empty() ? "none" : fields,
                             kind.shown == Shown::kTimeline ? "yes" : "no");
    }
    return table;
}

TEST(TraceList, TheDocsTraceTableIsTheList) {
    const std::string page = Contents(fs::path(PHONE_SOURCE_DIR) / "docs" / "trace.md");
    const std::string table = TraceTable();
    const size_t from = page.find(table.substr(0, table.find('\n')));
    ASSERT_NE(from, std::string::npos) << "no trace table in docs/trace.md; it should read:\n" << table;
    const size_t to = page.find("\n\n", from);
    EXPECT_EQ(page.substr(from, to - from + 1), table) << "the trace table of docs/trace.md should read:\n" << table;
}

// A lane names a kind of the list and fields that kind has, and a level
// the field of the devices' event it starts at; its series has a lane of its
// own or shares one that exists.
TEST(TraceList, LanesNameKindsAndFieldsOfTheList) {
    const KindInfo *devices = FindKind("devices");
    ASSERT_NE(devices, nullptr);
    for (const LaneInfo &lane : TraceLanes()) {
        SCOPED_TRACE(lane.series);
        const KindInfo *kind = FindKind(lane.kind);
        ASSERT_NE(kind, nullptr);
        for (const char *field : {lane.when, lane.value, lane.words}) {
            if (*field && std::string_view(field) != "text") EXPECT_NE(FindField(*kind, field), nullptr) << field;
        }
        if (*lane.start) EXPECT_NE(FindField(*devices, lane.start), nullptr) << lane.start;
        if (!lane.level()) EXPECT_STREQ(lane.start, "") << "marks have no state to start at";
        const auto lanes = TraceLanes();
        EXPECT_TRUE(std::any_of(lanes.begin(), lanes.end(), [&](const LaneInfo &l) { return l.own_lane() && l.series == std::string_view(lane.lane); }));
    }
    for (const ChargerInfo &charger : ChargerStates()) {
        EXPECT_EQ(ChargerState(charger.name), charger.state);
        EXPECT_EQ(ChargerName(charger.state), charger.name);
    }
    EXPECT_EQ(ChargerName(5), "5");
}

class TraceRecording : public PhoneTest {};

struct Refused {
    const char *name;
    const char *kind;
    std::vector<Field> fields;
    const char *fault;
};

// Each is refused with the fault named, and the trace is left as it was.
TEST_F(TraceRecording, AnEventTheListLacksIsRefused) {
    const std::vector<Refused> cases = {
        {"NoSuchKind", "teleport", {}, "no kind \"teleport\""},
        {"NoSuchField", "light", {{"unit", std::string("display")}, {"colour", std::string("red")}},
         "kind \"light\" has no field \"colour\""},
        {"TextForANumber", "battery", {{"level", std::string("high")}}, "field \"level\" of kind \"battery\" is a number, not text"},
        {"NumberForAFlag", "music", {{"playing", int64_t{1}}}, "field \"playing\" of kind \"music\" is true or false, not a number"},
        {"NumbersForANumber", "cpu", {{"load", std::vector<int64_t>{1, 2}}}, "field \"load\" of kind \"cpu\" is a number, not numbers"},
    };
    phone().record("phone", "battery", "battery 50 %", {{"level", int64_t{50}}});
    const size_t before = phone().trace().events().size();
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            phone().record("phone", c.kind, "words", c.fields);
            ADD_FAILURE() << "recorded";
        } catch (const std::logic_error &error) {
            EXPECT_NE(std::string(error.what()).find(c.fault), std::string::npos) << error.what();
        }
        EXPECT_EQ(phone().trace().events().size(), before);
    }
}

}  // namespace
}  // namespace phone::testing
