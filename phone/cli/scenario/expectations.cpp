/*
 * Reads a scenario's [[expect]] tables into Expectation records, and gives the matching and
 * wording these need while the run is checked. ReadExpectations hands each table to
 * ReadExpectation, which decides by its one deciding key whether it expects events, no fault, a
 * budget, a file or the screen, then checks its keys through the Reader and builds the words the
 * outcome lines print. Events are matched by FieldMatch and GlobMatch. Golden pictures are checked
 * while reading, but a bad one is raised only by CheckGoldens, and not at all when goldens are
 * being updated.
 */
#include "scenario/expectations.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <png.h>

#include <fmt/format.h>

#include "png_file.h"
#include "trace_kinds.h"

namespace phone {

namespace fs = std::filesystem;

// Backtracks over the last star only: with pattern "a*c" and text "abbc", 'a' matches, the star is
// remembered at text offset 1, 'c' fails on each 'b' in turn while the star takes one more byte,
// and then matches the last 'c', so the result is true.
bool GlobMatch(std::string_view pattern, std::string_view text) {
    // The last '*' seen and where in text it was tried: on a mismatch it
    // takes one more byte, and nothing before it needs trying again.
    size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // A '?' takes any one byte; any other pattern byte takes only the same byte.
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p, ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // A new star replaces the old one: what came before it has matched and stays matched.
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            // Back to just after the star, which now covers one more byte of text than before.
            p = star + 1;
            t = ++resume;
        } else {
            // A mismatch with no star before it to widen cannot be undone.
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars match the empty rest, so "ab*" matches "ab"; an empty text matches only an
    // empty pattern or one of stars.
    return p == pattern.size();
}

bool FieldMatch::matches(const Event &event) const {
    // The field "text" is always compared with the event's own wording by pattern, whatever how
    // holds.
    if (field == "text") return GlobMatch(pattern, event.text);
    const FieldValue *found = event.field(field);
    // An event without the field never matches, whatever is expected of it.
    if (!found) return false;
    switch (how) {
        // Variant equality compares the held types first, so a number never equals a flag.
        case How::kEqual: return *found == value;
        case How::kRange: {
            const auto *number = std::get_if<int64_t>(found);
            // Both bounds are included, and a field that holds no number does not match.
            return number && *number >= min && *number <= max;
        }
        case How::kPattern: {
            const auto *text = std::get_if<std::string>(found);
            return text && GlobMatch(pattern, *text);
        }
    }
    return false;
}

bool Expectation::of_kind(const Event &event) const {
    // An empty module stands for any module.
    return event.kind == kind && (module.empty() || event.module == module);
}

bool Expectation::matches(const Event &event) const {
    // With no field matches, kind and module alone decide.
    return of_kind(event) && std::all_of(fields.begin(), fields.end(), [&](const FieldMatch &f) { return f.matches(event); });
}

namespace {

// A to or max_count of this value means no limit was given: the whole run, or no upper count.
constexpr uint64_t kAny = UINT64_MAX;

// The keys an [[expect]] table takes besides an event's fields, by what it
// expects.
const std::vector<std::string> kEventKeys = {"kind", "module", "event", "at", "within", "count", "never"};
// Kind and module are all an "event" table holds besides fields; when and count stay in the
// [[expect]] table around it.
const std::vector<std::string> kEventTableKeys = {"kind", "module"};
// Every key an [[expect]] table can take, used to suggest the intended key for a misspelled one.
const std::vector<std::string> kAllKeys = {"kind",     "module", "event",  "at",   "within", "count",
                                           "never",    "no_fault", "budget", "file", "screen", "region"};

std::vector<std::string> KindNames() {
    std::vector<std::string> names;
    for (const KindInfo &kind : TraceKinds()) names.emplace_back(kind.name);
    return names;
}

std::vector<std::string> FieldNames(const KindInfo &kind) {
    std::vector<std::string> names;
    for (const FieldInfo &field : kind.fields) names.emplace_back(field.name);
    // The event's wording, "text", can be matched for every kind besides its own fields.
    names.emplace_back("text");
    return names;
}

std::string Quoted(const std::string &text) { return fmt::format("\"{}\"", text); }

std::string CountWords(uint64_t min, uint64_t max) {
    // max is tested first, so "never" (0..0) reads "no" rather than "exactly 0"; then 3..3 reads
    // "exactly 3", 1..kAny "at least 1", 0..5 "at most 5" and 2..5 "2 to 5".
    if (max == 0) return "no";
    if (min == max) return fmt::format("exactly {}", min);
    if (max == kAny) return fmt::format("at least {}", min);
    if (min == 0) return fmt::format("at most {}", max);
    return fmt::format("{} to {}", min, max);
}

std::string FieldWords(const FieldMatch &match) {
    switch (match.how) {
        case FieldMatch::How::kEqual:
            // An equal match holds only a flag or a whole number, as ReadFieldMatch sets it; a
            // flag prints as true or false.
            if (const auto *flag = std::get_if<bool>(&match.value)) return fmt::format("{} = {}", match.field, *flag);
            return fmt::format("{} = {}", match.field, std::get<int64_t>(match.value));
        case FieldMatch::How::kRange:
            // For a field, ReadRange leaves an unset bound at INT64_MIN or INT64_MAX, so { min = 3
            // } reads "x >= 3" and { max = 9 } reads "x <= 9".
            if (match.max == INT64_MAX) return fmt::format("{} >= {}", match.field, match.min);
            if (match.min == INT64_MIN) return fmt::format("{} <= {}", match.field, match.max);
            return fmt::format("{} in {}..{}", match.field, match.min, match.max);
        case FieldMatch::How::kPattern: {
            // A pattern with no '*' or '?' matches only itself, so it is worded as an equality.
            const bool glob = match.pattern.find_first_of("*?") != std::string::npos;
            return fmt::format("{} {} {}", match.field, glob ? "like" : "=", Quoted(match.pattern));
        }
    }
    return {};
}

std::string WhenWords(const Expectation &e, const Clock &clock) {
    // to is still kAny only when neither "at" nor "within" was given.
    if (e.to == kAny) return "in the run";
    // An "at" expectation has from equal to to, so it reads as one time of day.
    if (e.from == e.to) return "at " + clock.time_of_day(e.from);
    return fmt::format("within {}..{}", clock.time_of_day(e.from), clock.time_of_day(e.to));
}

std::string EventWords(const Expectation &e, const Clock &clock) {
    // With a kind "tap", the default counts, module "clock" and one field, the words read: at
    // least 1 "tap" from clock with x = 5 in the run.
    std::string words = fmt::format("{} {}", CountWords(e.min_count, e.max_count), Quoted(e.kind));
    if (!e.module.empty()) words += " from " + e.module;
    for (size_t k = 0; k < e.fields.size(); ++k) words += (k ? ", " : " with ") + FieldWords(e.fields[k]);
    return words + " " + WhenWords(e, clock);
}

// A range of whole numbers as a table { min, max }, either left out.
std::pair<int64_t, int64_t> ReadRange(const Reader &r, const toml::table &t, std::string_view what, int64_t low) {
    // Both bounds start at their widest, low and INT64_MAX; each given one must lie between them,
    // and a min above the max, such as 5..3, is refused.
    r.only_keys(t, {"min", "max"}, what);
    if (t.empty()) r.fail(t, fmt::format("{} needs \"min\" or \"max\"", what));
    int64_t min = low, max = INT64_MAX;
    if (const toml::node *node = t.get("min")) min = r.integer(*node, "\"min\"", low, INT64_MAX);
    if (const toml::node *node = t.get("max")) max = r.integer(*node, "\"max\"", low, INT64_MAX);
    if (min > max) r.fail(t, fmt::format("{}: \"min\" {} is more than \"max\" {}", what, min, max));
    return {min, max};
}

FieldMatch ReadFieldMatch(const Reader &r, const KindInfo &kind, const std::string &key, const toml::node &value) {
    FieldMatch match;
    match.field = key;
    const std::string what = Quoted(key);
    // "text" is taken before FindField, since FieldNames adds it and it is not one of the kind's
    // own fields; it always matches by pattern.
    if (key == "text") {
        match.how = FieldMatch::How::kPattern;
        match.pattern = r.string(value, what);
        return match;
    }
    // Callers pass only names that FieldNames lists for this kind.
    const FieldInfo *info = FindField(kind, key);
    switch (info->type) {
        case FieldType::kNumber:
            // A number takes a whole number for equality or a { min, max } table for a range,
            // whose bounds may be any int64.
            if (value.is_table()) {
                match.how = FieldMatch::How::kRange;
                std::tie(match.min, match.max) = ReadRange(r, *value.as_table(), what, INT64_MIN);
            } else {
                if (!value.is_integer()) r.fail(value, fmt::format("{} must be a whole number or a range {{ min, max }}", what));
                match.value = value.as_integer()->get();
            }
            break;
        case FieldType::kFlag: match.value = r.boolean(value, what); break;
        case FieldType::kText:
            match.how = FieldMatch::How::kPattern;
            match.pattern = r.string(value, what);
            break;
        case FieldType::kNumbers:
            // A list of numbers has no match form, so naming such a field is refused.
            r.fail(value, fmt::format("{} of a \"{}\" event is a list of numbers, which an expectation cannot match",
                                      what, kind.name));
    }
    return match;
}

// A module an expectation names: one the scenario loads, or "phone" for
// the scenario's own changes.
std::string ReadModule(const Reader &r, const toml::node &node, const Scenario &scenario, bool phone_too) {
    std::vector<std::string> loaded;
    // Modules are named by their file's stem: a module loaded from mods/clock.bin is "clock".
    for (const auto &path : scenario.modules) loaded.push_back(path.stem().string());
    // "phone" stands for the scenario's own changes; events may name it, budgets may not.
    if (phone_too) loaded.emplace_back("phone");
    const std::string name = r.string(node, "\"module\"");
    if (const auto match = MatchName(name, loaded)) return *match;
    // The message lists the loaded names, or "none", and a close name as a suggestion when there
    // is one.
    r.fail(node, fmt::format("the scenario loads no module \"{}\" (it loads {}){}", name,
                             loaded.empty() ? "none" : ListNames(loaded), Suggestion(name, loaded)));
}

// The event an expectation counts: its kind, module and fields, from the
// [[expect]] table itself or its "event" table. keys: what else the table
// may hold.
void ReadEventMatch(const Reader &r, const toml::table &t, const std::vector<std::string> &keys,
                    const Scenario &scenario, Expectation &e) {
    // The kind must be one of the trace's kinds, so FindKind finds it.
    const std::string kind_name = r.choice(r.require(t, "kind", "an expected event"), "event kind", KindNames());
    const KindInfo &kind = *FindKind(kind_name);
    e.kind = kind.name;
    if (const toml::node *module = t.get("module")) e.module = ReadModule(r, *module, scenario, true);
    std::vector<std::string> fields = FieldNames(kind);
    for (auto &&[key, value] : t) {
        const std::string name(key.str());
        // Keys in keys are read elsewhere (module above, when and count by ReadWhen and
        // ReadCount), so they are passed over here.
        if (std::find(keys.begin(), keys.end(), name) != keys.end()) continue;
        if (std::find(fields.begin(), fields.end(), name) != fields.end()) {
            e.fields.push_back(ReadFieldMatch(r, kind, name, value));
            continue;
        }
        std::vector<std::string> known = keys;
        known.insert(known.end(), fields.begin(), fields.end());
        // A key close to a known one is told as a slip with its suggestion; otherwise the kind's
        // fields are listed.
        const std::string slip = Suggestion(name, known);
        if (!slip.empty()) r.fail(value, fmt::format("unknown key \"{}\" in an expectation{}", name, slip));
        r.fail(value, fmt::format("a \"{}\" event has no field \"{}\" (its fields: {})", kind.name, name, ListNames(fields)));
    }
}

// When the events are counted: "at" a tick, "within" two, or the whole run.
void ReadWhen(const Reader &r, const toml::table &t, const Scenario &scenario, Expectation &e) {
    const toml::node *at = t.get("at");
    const toml::node *within = t.get("within");
    // Both given is refused before either is read.
    if (at && within) r.fail(*within, "an expectation takes \"at\" or \"within\", not both");
    if (at) {
        // from and to are equal, so only that one tick is counted.
        e.from = e.to = SpanOrTime(r, *at, scenario.start, "\"at\"");
        if (e.from > scenario.duration) r.fail(*at, "this time lies after the end of the scenario" + ReadAsSpan(*at));
    }
    if (within) {
        const toml::array *pair = within->as_array();
        // Exactly two items; one time or three are refused.
        if (!pair || pair->size() != 2) r.fail(*within, "\"within\" must be two times [from, to]");
        e.from = SpanOrTime(r, *pair->get(0), scenario.start, "\"within\"");
        e.to = SpanOrTime(r, *pair->get(1), scenario.start, "\"within\"");
        // Reversed ends are refused; equal ends make a window of one tick.
        if (e.from > e.to) r.fail(*within, "\"within\" must run from the earlier time to the later");
        // A window the run does not see to its end could never be judged whole.
        for (const toml::node *end : {pair->get(0), pair->get(1)}) {
            if (SpanOrTime(r, *end, scenario.start, "\"within\"") > scenario.duration) {
                r.fail(*within, fmt::format("this window {} after the end of the scenario{}",
                                            end == pair->get(0) ? "starts" : "ends", ReadAsSpan(*end)));
            }
        }
    }
}

void ReadCount(const Reader &r, const toml::table &t, Expectation &e) {
    const toml::node *count = t.get("count");
    // "never" stands for a count of 0..0 and cannot go with "count".
    if (const toml::node *never = t.get("never")) {
        if (count) r.fail(*never, "an expectation takes \"count\" or \"never\", not both");
        // never = false is refused rather than read as no limit.
        if (!r.boolean(*never, "\"never\"")) r.fail(*never, "\"never\" can only be true; leave it out otherwise");
        e.min_count = e.max_count = 0;
        return;
    }
    // Without either key, the default of at least one in the window stays.
    if (!count) return;
    if (count->is_table()) {
        const auto [min, max] = ReadRange(r, *count->as_table(), "\"count\"", 0);
        e.min_count = static_cast<uint64_t>(min);
        // An unset max comes back from ReadRange as INT64_MAX and is widened to kAny, so { min = 2
        // } reads "at least 2".
        e.max_count = max == INT64_MAX ? kAny : static_cast<uint64_t>(max);
    } else {
        // A plain number asks for exactly that many, read between the bounds 0 and INT64_MAX.
        e.min_count = e.max_count = static_cast<uint64_t>(r.integer(*count, "\"count\"", 0, INT64_MAX));
    }
}

void ReadEvents(const Reader &r, const toml::table &t, const Scenario &scenario, Expectation &e) {
    if (const toml::node *event = t.get("event")) {
        // With an "event" table, kind, module and fields go in it, and the outer table holds only
        // the event and its when and count.
        r.only_keys(t, {"event", "at", "within", "count", "never"}, "an expectation with an \"event\" table");
        ReadEventMatch(r, r.table(*event, "\"event\""), kEventTableKeys, scenario, e);
    } else {
        ReadEventMatch(r, t, kEventKeys, scenario, e);
    }
    ReadWhen(r, t, scenario, e);
    ReadCount(r, t, e);
    // The words are made last, once when and count are read, so they include both; times are told
    // as times of day from the scenario's start.
    e.expected = EventWords(e, Clock(scenario.start));
}

void ReadBudget(const Reader &r, const toml::node &node, const Scenario &scenario, Expectation &e) {
    const toml::table &t = r.table(node, "\"budget\"");
    r.only_keys(t, {"module", "entry", "per_call_max"}, "\"budget\"");
    // false: a budget must name a loaded module, not "phone".
    e.module = ReadModule(r, r.require(t, "module", "\"budget\""), scenario, false);
    e.entry = r.string(r.require(t, "entry", "\"budget\""), "\"entry\"");
    e.per_call_max = static_cast<uint64_t>(r.integer(r.require(t, "per_call_max", "\"budget\""), "\"per_call_max\"", 0, INT64_MAX));
    e.expected = fmt::format("{} {} at most {} instructions per call", e.module, e.entry, e.per_call_max);
}

void ReadFile(const Reader &r, const toml::node &node, Expectation &e) {
    const toml::table &t = r.table(node, "\"file\"");
    r.only_keys(t, {"path", "size", "contents"}, "\"file\"");
    e.path = r.string(r.require(t, "path", "\"file\""), "\"path\"");
    // A drive path needs at least three characters, a drive 0 or 4, then ':'; "0:\a" passes, while
    // "1:\a" and "0:" are refused.
    if (e.path.size() < 3 || (e.path[0] != '0' && e.path[0] != '4') || e.path[1] != ':') {
        r.fail(*t.get("path"), fmt::format("\"path\" \"{}\" is not a path on drive 0 or 4 like '0:\\DAze\\etc\\x'", e.path));
    }
    e.expected = "file " + e.path;
    if (const toml::node *size = t.get("size")) {
        e.size = static_cast<uint64_t>(r.integer(*size, "\"size\"", 0, INT64_MAX));
        e.expected += fmt::format(" of {} bytes", *e.size);
    }
    if (const toml::node *contents = t.get("contents")) {
        const std::string name = r.string(*contents, "\"contents\"");
        // The contents file is taken relative to the Reader's folder and must exist when the
        // scenario is read.
        e.contents = r.folder() / name;
        std::error_code ec;
        if (!fs::is_regular_file(e.contents, ec)) r.fail(*contents, fmt::format("no file {}", e.contents.string()));
        e.expected += " with the bytes of " + name;
    }
    // Path "0:\a" with only size 12 reads "file 0:\a of 12 bytes at the end"; with neither size
    // nor contents it reads "file 0:\a present at the end".
    if (!e.size && e.contents.empty()) e.expected += " present";
    e.expected += " at the end";
}

// A golden picture that cannot be compared as it stands: the fault, or "".
std::string GoldenFault(const Expectation &e) {
    // The checks go from cheapest to dearest: existence, the size in the PNG header, that size
    // against the screen or region, then a full decode as RGB.
    std::error_code ec;
    if (!fs::exists(e.golden, ec)) {
        return fmt::format("no golden picture {}; --update-golden makes it from the run", e.golden.string());
    }
    const auto size = PngSize(e.golden);
    if (!size) return fmt::format("{} is not a PNG picture", e.golden.string());
    // " region" is added whenever the expected box is not the whole screen, so region [0, 0, 240,
    // 100] of a 240x320 screen is told as "the screen region is 240x100".
    if (size->first != uint32_t(e.width) || size->second != uint32_t(e.height)) {
        return fmt::format("golden picture {} is {}x{}; the screen{} is {}x{}", e.golden.string(), size->first,
                           size->second, e.x || e.y || e.width != e.screen_width || e.height != e.screen_height ? " region" : "",
                           e.width, e.height);
    }
    if (!ReadPngPixels(e.golden, PNG_FORMAT_RGB, e.width, e.height)) {
        return fmt::format("{} is not a PNG picture", e.golden.string());
    }
    return {};
}

void ReadScreenMatch(const Reader &r, const toml::table &t, const Scenario &scenario, Expectation &e) {
    r.only_keys(t, {"screen", "at", "region"}, "an expectation of the screen");
    // Present for certain: ReadExpectation sends here only tables that contain "screen".
    const toml::node &screen = *t.get("screen");
    const std::string name = r.string(screen, "\"screen\"");
    e.golden = r.folder() / name;
    e.golden_name = name;
    e.from = e.to = SpanOrTime(r, r.require(t, "at", "an expectation of the screen"), scenario.start, "\"at\"");
    if (e.from > scenario.duration) {
        r.fail(*t.get("at"), "this time lies after the end of the scenario" + ReadAsSpan(*t.get("at")));
    }
    // Without a region the whole screen is expected, at offset 0, 0.
    e.width = e.screen_width = scenario.screen_width;
    e.height = e.screen_height = scenario.screen_height;
    std::string where = "the screen";
    if (const toml::node *region = t.get("region")) {
        const toml::array *box = region->as_array();
        if (!box || box->size() != 4) r.fail(*region, "\"region\" must be [x, y, width, height]");
        // Each bound keeps the region inside the screen: on a 240-wide screen, x = 200 allows a
        // width of 1 to 40.
        e.x = static_cast<int>(r.integer(*box->get(0), "a region's x", 0, scenario.screen_width - 1));
        e.y = static_cast<int>(r.integer(*box->get(1), "a region's y", 0, scenario.screen_height - 1));
        e.width = static_cast<int>(r.integer(*box->get(2), "a region's width", 1, scenario.screen_width - e.x));
        e.height = static_cast<int>(r.integer(*box->get(3), "a region's height", 1, scenario.screen_height - e.y));
        where = fmt::format("[{}, {}, {}, {}] of the screen", e.x, e.y, e.width, e.height);
    }
    e.expected = fmt::format("{} at {} as {}", where, Clock(scenario.start).time_of_day(e.from), name);
    // The fault is stored, not raised: CheckGoldens raises it later unless --update-golden is to
    // make the picture from the run.
    if (const std::string fault = GoldenFault(e); !fault.empty()) {
        e.golden_fault = fmt::format("{}:{}: {}", r.file().string(), e.line, fault);
    }
}

// One [[expect]] table: what it expects is told by the one key of "kind",
// "no_fault", "budget", "file" and "screen" it has.
void ReadExpectation(const Reader &r, const toml::table &t, Scenario &scenario) {
    Expectation e;
    // The table's first line, which FailureLine prints with the outcome.
    e.line = static_cast<int>(t.source().begin.line);
    // "event" counts beside "kind", so a table with both, or with either next to another deciding
    // key, is refused below.
    const char *whats[] = {"kind", "event", "no_fault", "budget", "file", "screen"};
    const auto given = std::count_if(std::begin(whats), std::end(whats), [&](const char *key) { return t.contains(key); });
    if (given == 0) {
        // A slip in the one key that says what is expected.
        for (auto &&[key, value] : t) {
            const std::string slip = Suggestion(key.str(), kAllKeys);
            // Only keys outside kAllKeys are told as slips, so a table of just "at" or "count"
            // falls through to the general message.
            if (!slip.empty() && std::find(kAllKeys.begin(), kAllKeys.end(), key.str()) == kAllKeys.end()) {
                r.fail(value, fmt::format("unknown key \"{}\" in an expectation{}", key.str(), slip));
            }
        }
        r.fail(t, "an expectation needs one of \"kind\" (or \"event\"), \"no_fault\", \"budget\", \"file\" and \"screen\"");
    }
    if (given > 1) {
        r.fail(t, "an expectation expects one thing: one of \"kind\" (or \"event\"), \"no_fault\", \"budget\", "
                  "\"file\" and \"screen\"");
    }
    if (const toml::node *no_fault = t.get("no_fault")) {
        r.only_keys(t, {"no_fault"}, "an expectation of no fault");
        // no_fault = false expects nothing: it lets the run have faults and adds no expectation.
        if (!r.boolean(*no_fault, "\"no_fault\"")) {
            scenario.faults_allowed = true;
            return;
        }
        e.what = Expectation::What::kNoFault;
        e.expected = "no module fault";
    } else if (const toml::node *budget = t.get("budget")) {
        r.only_keys(t, {"budget"}, "an expectation of a budget");
        e.what = Expectation::What::kBudget;
        ReadBudget(r, *budget, scenario, e);
    } else if (const toml::node *file = t.get("file")) {
        r.only_keys(t, {"file"}, "an expectation of a file");
        e.what = Expectation::What::kFile;
        ReadFile(r, *file, e);
    } else if (t.contains("screen")) {
        e.what = Expectation::What::kScreen;
        ReadScreenMatch(r, t, scenario, e);
    } else {
        // What is left has "kind" or "event".
        ReadEvents(r, t, scenario, e);
    }
    scenario.expectations.push_back(std::move(e));
}

}  // namespace

void ReadExpectations(const Reader &r, const toml::node &expect, Scenario &scenario) {
    if (!expect.is_array_of_tables()) r.fail(expect, "\"expect\" must be a list of [[expect]] tables");
    // The check above makes every item a table; they are read in turn, so the expectations keep
    // the file's order.
    for (const toml::node &node : *expect.as_array()) ReadExpectation(r, *node.as_table(), scenario);
}

void CheckGoldens(const Scenario &scenario, bool update_golden) {
    // While goldens are being updated, missing or wrong-sized ones are no fault: the run makes
    // them.
    if (update_golden) return;
    for (const Expectation &e : scenario.expectations) {
        // The first bad golden, in the scenario's order, is the one raised.
        if (!e.golden_fault.empty()) throw InputError(e.golden_fault);
    }
}

std::string FailureLine(const std::string &file, const ExpectOutcome &outcome) {
    // The line is the [[expect]] table's, giving "FILE:LINE: expected WHAT; OUTCOME".
    return fmt::format("{}:{}: expected {}; {}", file, outcome.line, outcome.expected, outcome.outcome);
}

ExpectOutcome OutcomeOf(const Event &event) {
    // passed holds only when the field is there and is true; line, expected and outcome are taken
    // from the event's own fields.
    const FieldValue *passed = event.field("passed");
    return {static_cast<int>(event.number("line")), passed && std::get<bool>(*passed), event.string("expected"),
            event.string("outcome")};
}

}  // namespace phone
