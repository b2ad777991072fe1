// Going backwards with gdb-multiarch: every state stepped through going
// forward is where a step back stands, reverse-continue stops at the latest
// breakpoint hit and watched store, and a run let go ends as one never
// debugged.
#include <map>
#include <random>
#include <regex>

#include <fmt/format.h>

#include "core/gdb_session.h"
#include "modules/prober_cases.h"

namespace phone::testing {
namespace {

// gdb's own record of what it saw, as Python in gdb: every state stepped
// through going forward is kept (r0-r15 and cpsr) and compared with the
// state each step back stands at; breakpoint hits and watched stores met
// going forward are where reverse-continue must stop, latest first. Each
// check prints "CHECK name: ok" or what differed.
constexpr const char *kRecorder = R"(
import gdb
def state():
    names = ['r%d' % i for i in range(13)] + ['sp', 'lr', 'pc', 'cpsr']
    return tuple(int(gdb.parse_and_eval('$' + n)) & 0xffffffff for n in names)
def where():
    return gdb.execute('info symbol $pc', to_string=True).strip()
def report(name, wrong):
    print('CHECK %s: %s' % (name, wrong if wrong else 'ok'))
def walk(k):
    seen = [state()]
    for i in range(k):
        gdb.execute('stepi', to_string=True)
        seen.append(state())
    wrong = ''
    for i in range(k - 1, -1, -1):
        gdb.execute('reverse-stepi', to_string=True)
        if state() != seen[i] and not wrong:
            wrong = 'step %d of %d back: pc 0x%x (%s), not 0x%x' % (k - i, k, state()[15], where(), seen[i][15])
    report('walk %d' % k, wrong)
def start():
    at = state()
    said = gdb.execute('reverse-stepi', to_string=True)
    report('history begins here', '' if 'No more reverse-execution history' in said and state() == at else said)
def hits(n):
    seen = [state()]
    for i in range(n - 1):
        gdb.execute('continue', to_string=True)
        seen.append(state())
    gdb.execute('stepi 5', to_string=True)
    wrong = ''
    for i in range(n - 1, -1, -1):
        gdb.execute('reverse-continue', to_string=True)
        if state() != seen[i] and not wrong:
            wrong = 'hit %d of %d: pc 0x%x (%s), not 0x%x' % (i + 1, n, state()[15], where(), seen[i][15])
    report('reverse-continue over %d hits' % n, wrong)
def stores(variable, n):
    gdb.execute('delete')
    gdb.execute('watch ' + variable)
    values = [int(gdb.parse_and_eval(variable))]
    for i in range(n):
        gdb.execute('continue', to_string=True)
        values.append(int(gdb.parse_and_eval(variable)))
    wrong = ''
    for i in range(n - 1, -1, -1):
        gdb.execute('reverse-continue', to_string=True)
        if int(gdb.parse_and_eval(variable)) != values[i] and not wrong:
            wrong = 'back over store %d of %d: %s = %d, not %d' % (i + 1, n, variable, int(gdb.parse_and_eval(variable)), values[i])
    report('reverse-continue over %d stores' % n, wrong)
def line():
    frame = gdb.selected_frame()
    return (frame.name(), frame.find_sal().line)
def twins(call):
    gdb.execute('delete')
    at = line()
    for forward, back in (('next', 'reverse-next'), ('step', 'reverse-step')):
        gdb.execute(forward, to_string=True)
        after = state()
        gdb.execute(back, to_string=True)
        wrong = '' if line() == at else '%s, not %s' % (line(), at)
        gdb.execute(forward, to_string=True)
        if state() != after and not wrong:
            wrong = '%s again: pc 0x%x, not 0x%x' % (forward, state()[15], after[15])
        report(forward + ', ' + back, wrong)
        gdb.execute(back, to_string=True)
    gdb.execute('reverse-finish', to_string=True)
    report('reverse-finish', '' if state()[15] == call else 'pc 0x%x, not the call at 0x%x' % (state()[15], call))
)";

// The checks a session printed, by name: "ok" or what differed.
std::map<std::string, std::string> Checks(const std::string &gdb) {
    std::map<std::string, std::string> checks;
    const std::regex line("CHECK ([^:\n]+): ([^\n]*)");
    for (std::sregex_iterator it(gdb.begin(), gdb.end(), line), end; it != end; ++it) checks[(*it)[1]] = (*it)[2];
    return checks;
}

// A module from `phone new`, built as its README says, in root.
fs::path NewModule(const fs::path &root) {
    const fs::path project = root / "gadget";
    const fs::path kit = fs::path(PHONE_BINARY).parent_path().parent_path() / "PhoneModules";
    const std::string commands =
        fmt::format("'{}' new Gadget '{}' > '{}/new.log' 2>&1 && cmake -S '{}' -B '{}/build' -DPhoneModules_DIR='{}' "
                    ">> '{}/new.log' 2>&1 && cmake --build '{}/build' >> '{}/new.log' 2>&1",
                    PHONE_BINARY, project.string(), root.string(), project.string(), project.string(), kit.string(),
                    root.string(), project.string(), root.string());
    EXPECT_EQ(std::system(commands.c_str()), 0) << Contents(root / "new.log");
    return project / "build" / "Gadget.elf";
}

// Going backwards in a phone of the four modules and a fifth from `phone
// new`, where the debugger starts watching: at the first callback, at a
// later module's breakpoint, after --from (run on the recompiler until
// then), and in a run resumed from a snapshot the recompiler took. Each
// step back stands where the step forward began, in whatever module it
// was, across service calls and callbacks; reverse-continue stops at the
// latest breakpoint hit and the latest store to a watched variable; the
// reverse twins of next and step go back to the line they left, from
// where the forward one again reaches the same state, and reverse-finish
// stops at the call the function's return address follows; history begins where
// the debugger began to watch. Let go, the run ends as one never debugged.
TEST_F(PhoneTest, GdbGoesBackToEveryStateItSteppedThrough) {
    const fs::path gadget = NewModule(root);
    ASSERT_TRUE(fs::exists(gadget));
    const fs::path scenario = root / "five.toml";
    std::ofstream(scenario) << fmt::format(
        "start = 2026-12-12T08:00:00\nduration = \"2h\"\nmodules = [\"Sornevak\", \"Quillet\", \"Tessaly\", "
        "\"Lumbrado\", \"{}\"]\n[[timeline]]\nat = \"20m\"\nevent = \"temperature\"\ncelsius = -10\n",
        gadget.string());
    const fs::path snapshot = root / "at-50m.snap";
    ASSERT_EQ(std::system(fmt::format("'{}' run '{}' --out '{}' --quiet --snapshot-at 50m '{}' > /dev/null 2>&1",
                                      PHONE_BINARY, scenario.string(), (root / "plain").string(), snapshot.string())
                              .c_str()),
              0);
    // At 20 minutes the cold makes Check call SayTemp: the call is the
    // instruction before the return address SayTemp starts with.
    const std::string twins = "delete\nset breakpoint pending on\nbreak SayTemp\ncontinue\n"
                              "python twins(int(gdb.parse_and_eval('$lr')) - 4)\n";
    struct Case {
        const char *name;
        fs::path run;
        std::vector<std::string> options;
        std::string commands;
        std::vector<std::string> checks;
    };
    const std::vector<Case> cases = {
        {"at the first callback", scenario, {}, "python start()\npython walk(400)\n",
         {"history begins here", "walk 400"}},
        {"a later module", scenario, {},
         "set breakpoint pending on\nbreak Tick\ncontinue\npython walk(300)\npython hits(3)\n"
         "python stores(\"'gadget.cpp'::ticks\", 3)\n" + twins,
         {"walk 300", "reverse-continue over 3 hits", "reverse-continue over 3 stores", "next, reverse-next",
          "step, reverse-step", "reverse-finish"}},
        {"after --from", scenario, {"--from", "40m"},
         "python start()\nbreak DrawBothDrives\ncontinue\npython walk(600)\npython hits(2)\n"
         "python stores(\"'gadget.cpp'::ticks\", 2)\n",
         {"history begins here", "walk 600", "reverse-continue over 2 hits", "reverse-continue over 2 stores"}},
        {"after resuming a snapshot", snapshot, {},
         "python start()\nbreak Tick\ncontinue\npython walk(300)\npython hits(2)\n"
         "python stores(\"'gadget.cpp'::ticks\", 2)\n",
         {"history begins here", "walk 300", "reverse-continue over 2 hits", "reverse-continue over 2 stores"}},
    };
    std::ofstream(root / "recorder.py") << kRecorder;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "out");
        const Session session = Debug(root, c.run, "source " + (root / "recorder.py").string() + "\n" + c.commands +
                                                       "delete\ncontinue\n", c.options);
        const std::map<std::string, std::string> checks = Checks(session.gdb);
        for (const std::string &check : c.checks) {
            EXPECT_EQ(checks.count(check) ? checks.at(check) : "(not made)", "ok") << check << "\n" << session.gdb;
        }
        EXPECT_EQ(session.phone_status, 0) << session.phone;
        EXPECT_NE(session.gdb.find("[Inferior 1 (Remote target) exited normally]"), std::string::npos) << session.gdb;
        const fs::path whole = c.run == snapshot ? root / "resumed" : root / "plain";
        if (c.run == snapshot && !fs::exists(whole)) {
            ASSERT_EQ(std::system(fmt::format("'{}' run '{}' --out '{}' --quiet > /dev/null 2>&1", PHONE_BINARY,
                                              snapshot.string(), whole.string())
                                      .c_str()),
                      0);
        }
        for (const char *file : {"trace.jsonl", "audio.wav"}) {
            EXPECT_EQ(Contents(root / "out" / file), Contents(whole / file)) << file;
        }
    }
}

// From random moments of the built-in day (reached with --from, the first
// module instruction after it), k instructions forward, k random up to
// 10 000, then k back: every state on the way back is the one the way
// forward went through. The seed is printed to run a failure again.
// Under the sanitizers each step costs several times as much, and what is
// sought there is a memory fault, not a state: the walks are shorter.
constexpr unsigned kLongestWalk = PHONE_SANITIZED ? 1'000 : 10'000;

TEST_F(PhoneTest, GdbStepsBackOverRandomStretchesOfADay) {
    const unsigned seed = std::random_device()();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 random(seed);
    std::ofstream(root / "recorder.py") << kRecorder;
    for (int trial = 0; trial < 2; ++trial) {
        const unsigned minute = std::uniform_int_distribution<unsigned>(1, 16 * 60)(random);
        const unsigned k = std::uniform_int_distribution<unsigned>(1, kLongestWalk)(random);
        SCOPED_TRACE(fmt::format("--from {}m, {} instructions", minute, k));
        fs::remove_all(root / "out");
        const Session session = Debug(root, ScenariosFolder() / "day.toml",
                                      fmt::format("source {}\nstepi\npython walk({})\nkill\n",
                                                  (root / "recorder.py").string(), k),
                                      {"--from", fmt::format("{}m", minute)});
        EXPECT_EQ(Checks(session.gdb)[fmt::format("walk {}", k)], "ok") << session.gdb.substr(0, 4000);
        EXPECT_EQ(session.phone_status, 0) << session.phone;
    }
}

// A module faults on a pointer a stray store overwrote a second earlier:
// from the fault, a watchpoint on the pointer and reverse-continue find the
// store.
TEST_F(PhoneTest, GdbReverseContinueFindsTheStoreThatCorruptedAPointer) {
    const fs::path scenario = root / "corrupt.toml";
    std::ofstream(scenario) << ProberScenario(static_cast<unsigned>(prober::kCorruptThenFault), "10m");
    const Session session = Debug(root, scenario,
                                  "continue\nwatch corruptible.pointer\nreverse-continue\nprint corruptible.count\n"
                                  "print/x $pc\nkill\n");
    const std::string &gdb = session.gdb;
    EXPECT_NE(gdb.find("Program received signal SIGSEGV"), std::string::npos) << gdb;
    EXPECT_NE(gdb.find("Old value = (uint32_t *) 0x10\nNew value = (uint32_t *) 0x"), std::string::npos) << gdb;
    const int store = LineOf(fs::path(PHONE_SOURCE_DIR) / "tests/modules/prober.cpp", "// the stray store");
    EXPECT_TRUE(std::regex_search(gdb, std::regex(fmt::format("prober\\.cpp:{}\n{}\t", store, store)))) << gdb;
    EXPECT_EQ(Printed(gdb, 1), "5");
}
}  // namespace
}  // namespace phone::testing
