// The command line, fault rules and control lines: text in, values out.
#include <gtest/gtest.h>

#include "calls/call_table.h"
#include "core/whole_number.h"
#include "instruments/control.h"
#include "instruments/faults.h"
#include "machine/options.h"

namespace {

using namespace tyxemu;

// Gives text to the parsers for options, fault rules, control lines and whole numbers, and
// compares the values or the refusals that come out. Options and fault rules give either a value
// or an error text, so the tests look at which one came before they read it. Parsed fault rules
// then go on to fault_strikes and apply_faults. Those two count calls inside the rules they are
// handed, so the order of calls on one rule matters.
options_parse parse(std::vector<std::string> args) { return parse_options(args); }

TEST(Options, ReadsEveryOptionAndTheProgram) {
    // Mixes the two ways to give a value, "--tick-us 500" as two words and "--tick-us=500" as one.
    // The second --root comes after "--" and must reach the program untouched instead of replacing
    // "/r".
    auto got = parse({"--root", "/r", "--tick-us=500", "--console-log", "c.log", "--trace", "t.log",
                      "--fault", "tyxinit:fork=-1@2", "--fault", "*:write=short:3", "--until", "ready",
                      "--timeout", "2.5", "--reincarnate", "--control", "ctl", "--no-pin", "--quiet", "--seccomp",
                      "--stats", "--no-fast-path", "--fb", "640x480x16", "--fb-png", "s.png", "--fb-dump=s.raw", "--no-fb",
                      "--", "/bin/tool", "--root", "x"});
    // Fatal, since the reference below is taken from the optional.
    ASSERT_TRUE(got.opts) << got.error;
    const options& o = *got.opts;
    EXPECT_EQ(o.root, "/r");
    EXPECT_EQ(o.tick_us, 500);
    EXPECT_EQ(o.console_log, "c.log");
    EXPECT_EQ(o.trace, "t.log");
    // --fault may be repeated; the rules are kept in the order given.
    ASSERT_EQ(o.faults.size(), 2u);
    EXPECT_EQ(o.faults[0].nth, 2);
    EXPECT_EQ(o.faults[1].kind, fault_kind::short_write);
    EXPECT_EQ(o.until, "ready");
    EXPECT_DOUBLE_EQ(*o.timeout_seconds, 2.5);
    EXPECT_TRUE(o.reincarnate);
    EXPECT_EQ(o.control, "ctl");
    // The --no- options clear a flag that is set by default, so here the expected value is false.
    EXPECT_FALSE(o.pin_cpu);
    EXPECT_TRUE(o.quiet);
    EXPECT_TRUE(o.seccomp);
    EXPECT_TRUE(o.stats);
    EXPECT_FALSE(o.fast_path);
    EXPECT_EQ(o.framebuffer.geometry.width, 640u);
    EXPECT_EQ(o.framebuffer.geometry.height, 480u);
    EXPECT_EQ(o.framebuffer.geometry.bits_per_pixel, 16u);
    EXPECT_EQ(o.framebuffer.png_path, "s.png");
    EXPECT_EQ(o.framebuffer.dump_path, "s.raw");
    // --no-fb only turns the framebuffer off. The geometry and file names given before it are
    // still kept, as the lines above show.
    EXPECT_FALSE(o.framebuffer.present);
    EXPECT_FALSE(o.help);
    EXPECT_FALSE(o.check);
    EXPECT_EQ(o.program, (std::vector<std::string>{"/bin/tool", "--root", "x"})) << "options end at --";
}

TEST(Options, GdbTakesAPortAndAProgramToHold) {
    const struct {
        std::vector<std::string> args;
        // Sixteen bits wide, so the cases take both ends, 0 and 65535. The value 65536 is among
        // the refusals further down.
        uint16_t port;
        // Empty when only a port is given.
        std::string program;
    } cases[] = {
        {{"--gdb", "1234"}, 1234, ""},
        {{"--gdb=0"}, 0, ""},
        {{"--gdb", "65535:/bin/tyxinitd"}, 65535, "/bin/tyxinitd"},
    };
    for (const auto& c : cases) {
        // Every case needs a root, which the parser demands before it accepts a command line of
        // this kind.
        std::vector<std::string> args{"--root", "/r"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto got = parse(args);
        ASSERT_TRUE(got.opts) << got.error;
        ASSERT_TRUE(got.opts->gdb) << testing::PrintToString(c.args);
        EXPECT_EQ(got.opts->gdb->port, c.port);
        EXPECT_EQ(got.opts->gdb->program, c.program);
    }
    EXPECT_FALSE(parse({"--root", "/r"}).opts->gdb) << "no gdb unless asked for";
}

TEST(Options, HelpAndCheckNeedNoRoot) {
    // Each is parsed entirely alone; any other command line without --root is refused.
    for (const char* name : {"--help", "-h", "--check"}) {
        auto got = parse({name});
        ASSERT_TRUE(got.opts) << name << ": " << got.error;
        // The two flags exclude each other: --check must not set help, and neither spelling of
        // help may set check.
        EXPECT_EQ(got.opts->help, std::string(name) != "--check") << name;
        EXPECT_EQ(got.opts->check, std::string(name) == "--check") << name;
    }
}

TEST(Options, DefaultsBootTyxinitWithReincarnation) {
    auto got = parse({"--root", "/r"});
    ASSERT_TRUE(got.opts);
    EXPECT_EQ(got.opts->tick_us, DEFAULT_TICK_US);
    // No program was given, so the path comes from the default and not from the command line.
    EXPECT_EQ(got.opts->program_path(), "/sbin/tyxinit");
    // The method answers true although --reincarnate was not given, because the default program is
    // tyxinit. It is more than the value of the flag.
    EXPECT_TRUE(got.opts->reincarnates());
    EXPECT_TRUE(got.opts->fast_path);
    EXPECT_TRUE(got.opts->pin_cpu);
}

TEST(Options, ReincarnatesOnlyTyxinitOrOnRequestAndOnlyTyxinitBoots) {
    // The second case spells the path in a roundabout way and must still count as tyxinit, so the
    // path is not compared letter by letter. The third shows that the two answers are separate:
    // --reincarnate turns on the first and leaves the second alone.
    struct { std::vector<std::string> args; bool reincarnates; bool boots; } cases[] = {
        {{"--root", "/r", "--", "/bin/raster"}, false, false},
        {{"--root", "/r", "--", "/sbin/../sbin/tyxinit", "2"}, true, true},
        {{"--root", "/r", "--reincarnate", "--", "/bin/raster"}, true, false},  // still a tool: console, /dev, /proc
    };
    for (const auto& c : cases) {
        auto got = parse(c.args);
        ASSERT_TRUE(got.opts);
        EXPECT_EQ(got.opts->reincarnates(), c.reincarnates) << c.args.back();
        EXPECT_EQ(got.opts->boots(), c.boots) << c.args.back();
    }
}

TEST(Options, RefusesWhatItCannotUseAndSaysWhy) {
    const struct {
        // Several cases sit right beside an accepted one: 65536 is one past the largest port,
        // "1234:" has the colon but no program, and "1234:bin/tyxinitd" lacks the leading slash.
        // In "--timeout -1" the -1 is read as the value, not as another option.
        std::vector<std::string> args;
        const char* error;  // the start of the message
    } cases[] = {
        {{}, "--root DIR is required"},
        {{"--root"}, "--root needs a value"},
        {{"--root", "/r", "--tick-us", "0"}, "--tick-us needs a whole number"},
        {{"--root", "/r", "--tick-us", "10ms"}, "--tick-us needs a whole number"},
        {{"--root", "/r", "--timeout", "-1"}, "--timeout needs a number of seconds"},
        {{"--root", "/r", "--until", ""}, "--until needs a text"},
        {{"--root", "/r", "--fault", "tyxinit:fork=1"}, ""},
        {{"--root", "/r", "--fb"}, "--fb needs a value"},
        {{"--root", "/r", "--fb", ""}, "--fb needs a value"},
        {{"--root", "/r", "--fb=640x480"}, "--fb 640x480: "},
        {{"--root", "/r", "--fb-png", ""}, "--fb-png needs a value"},
        {{"--root", "/r", "--fb-dump"}, "--fb-dump needs a value"},
        {{"--root", "/r", "--no-fb=1"}, "--no-fb takes no value"},
        {{"--root", "/r", "--quiet=yes"}, "--quiet takes no value"},
        {{"--root", "/r", "--frobnicate"}, "unknown option --frobnicate (see --help)"},
        {{"--root", "/r", "/bin/raster"}, "unknown option /bin/raster: a PROGRAM goes after --"},
        {{"--root", "/r", "--"}, "-- must be followed by a PROGRAM"},
        {{"--root", "/r", "--gdb", "x"}, "--gdb needs PORT or PORT:PROGRAM"},
        {{"--root", "/r", "--gdb", "65536"}, "--gdb needs PORT or PORT:PROGRAM"},
        {{"--root", "/r", "--gdb", "-1"}, "--gdb needs PORT or PORT:PROGRAM"},
        {{"--root", "/r", "--gdb", "1234:"}, "--gdb needs PORT or PORT:PROGRAM"},
        {{"--root", "/r", "--gdb", "1234:bin/tyxinitd"}, "--gdb needs PORT or PORT:PROGRAM"},
        {{"--root", "/r", "--gdb", ":/bin/tyxinitd"}, "--gdb needs PORT or PORT:PROGRAM"},
    };
    for (const auto& c : cases) {
        auto got = parse(c.args);
        EXPECT_FALSE(got.opts) << testing::PrintToString(c.args);
        // The fault case above has an empty expected text, which any message begins with. This
        // check is what still demands a message from it; the wording of fault errors is tested
        // with the fault rules.
        EXPECT_FALSE(got.error.empty()) << testing::PrintToString(c.args);
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for a prefix. What follows it, such as the reason after "--fb 640x480: ", is left open.
        EXPECT_EQ(got.error.rfind(c.error, 0), 0u) << testing::PrintToString(c.args) << ": " << got.error;
    }
}

// Every option, as its help line names it, with a command line that uses
// it. The parser and the help are both made from the option table; this
// list is kept by hand, so an option that either lacks shows here.
TEST(Options, HelpDocumentsEveryOptionThatTheParserTakes) {
    // Keep the entries in the order of the option table: the names are compared as whole lists at
    // the end.
    const struct {
        // The option's name, then a space and its placeholder if it takes a value.
        const char* usage;
        std::vector<std::string> args;
    } cases[] = {
        {"--root DIR", {"--root", "/r"}},
        {"--tick-us N", {"--root", "/r", "--tick-us", "100"}},
        {"--console-log FILE", {"--root", "/r", "--console-log", "c.log"}},
        {"--trace FILE", {"--root", "/r", "--trace", "t.log"}},
        {"--fault RULE", {"--root", "/r", "--fault", "*:write=-1"}},
        {"--until TEXT", {"--root", "/r", "--until", "ready"}},
        {"--timeout SECONDS", {"--root", "/r", "--timeout", "1"}},
        {"--reincarnate", {"--root", "/r", "--reincarnate"}},
        {"--control PATH", {"--root", "/r", "--control", "ctl"}},
        {"--fb GEOMETRY", {"--root", "/r", "--fb", "320x200x8"}},
        {"--no-fb", {"--root", "/r", "--no-fb"}},
        {"--fb-png FILE", {"--root", "/r", "--fb-png", "s.png"}},
        {"--fb-dump FILE", {"--root", "/r", "--fb-dump", "s.raw"}},
        {"--quiet", {"--root", "/r", "--quiet"}},
        {"--seccomp", {"--root", "/r", "--seccomp"}},
        {"--no-fast-path", {"--root", "/r", "--no-fast-path"}},
        {"--stats", {"--root", "/r", "--stats"}},
        {"--max-processes N", {"--root", "/r", "--max-processes", "64"}},
        {"--max-memory MIB", {"--root", "/r", "--max-memory", "512"}},
        {"--share-network", {"--root", "/r", "--share-network"}},
        {"--gdb PORT[:PROGRAM]", {"--root", "/r", "--gdb", "1234"}},
        {"--no-pin", {"--root", "/r", "--no-pin"}},
        {"--check", {"--check"}},
        {"--help", {"--help"}},
    };
    const std::string help = help_text();
    std::vector<std::string> documented;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usage);
        // At the start of a line, followed by its description.
        EXPECT_NE(help.find(std::string("\n  ") + c.usage + " "), std::string::npos);
        auto got = parse(c.args);
        EXPECT_TRUE(got.opts) << got.error;
        std::string usage = c.usage;
        // Cuts "--root DIR" down to "--root". A usage without a space gives npos, and substr then
        // keeps the whole text, as for "--no-fb".
        documented.push_back(usage.substr(0, usage.find(' ')));
    }
    std::vector<std::string> in_table;
    for (const option_spec& option : option_table()) in_table.emplace_back(option.name);
    // Fails for an option that one list lacks, for one that is extra, and for a different order.
    EXPECT_EQ(in_table, documented) << "the list above names every option of the table, in its order";
    // These are not options, so the table comparison cannot cover them: the control commands, the
    // escape key and the crash forms of a fault rule.
    for (const char* text : {"crash 1", "kill PID", "freeze PID", "thaw PID", "type TEXT", "stop", "Ctrl-]",
                             "PROGRAM:CALL=crash[@N]", "PROGRAM:CALL=crash-after[@N]"})
        EXPECT_NE(help.find(text), std::string::npos) << text;
}

// One rule text with what parsing it must give. For a refused text only the first two members are
// compared; the rest are fillers.
struct fault_case {
    const char* text;
    const char* error;  // the refusal's reason; nullptr for a rule taken
    const char* program;
    // The number the call's name is resolved to. The "sys_" is optional, so "write" and
    // "sys_write" both give 16.
    int32_t number;
    fault_kind kind;
    int64_t value;
    // The N after the @, or 0 for a rule without one, which strikes at every match. That is why
    // "@0" is refused in the text and cannot be used to ask for the first call.
    int64_t nth;
};

TEST(FaultRules, ParseProgramCallActionAndCount) {
    const fault_case cases[] = {
        {"tyxinit:socketpair=-1", nullptr, "tyxinit", 190, fault_kind::fail, -1, 0},
        {"tyxinitd:sys_write=-7@3", nullptr, "tyxinitd", 16, fault_kind::fail, -7, 3},
        {"*:write=short:100@2", nullptr, "*", 16, fault_kind::short_write, 100, 2},
        {"tyxinit:fork=crash", nullptr, "tyxinit", 1, fault_kind::crash, 0, 0},
        {"tyxinit:fork=crash-after@3", nullptr, "tyxinit", 1, fault_kind::crash_after, 0, 3},
        {"tyxinitd:sys_wait=crash@12", nullptr, "tyxinitd", 29, fault_kind::crash, 0, 12},
        {"*:exec=crash-after", nullptr, "*", 7, fault_kind::crash_after, 0, 0},
        {"tyxinit:exit=crash@1", nullptr, "tyxinit", 2, fault_kind::crash, 0, 1},
        {"raster:read=short:1", "only a write can be short", "", 0, fault_kind::fail, 0, 0},
        {"tyxinit:fork=0", "the result must be negative", "", 0, fault_kind::fail, 0, 0},
        {"tyxinit:nosuchcall=-1", "no call named nosuchcall", "", 0, fault_kind::fail, 0, 0},
        {"tyxinit:fork=-1@0", "N must be 1 or more", "", 0, fault_kind::fail, 0, 0},
        {"tyxinit:fork=crash@0", "N must be 1 or more", "", 0, fault_kind::fail, 0, 0},
        {"tyxinit:fork=crash@", "N must be 1 or more", "", 0, fault_kind::fail, 0, 0},
        {"tyxinit:fork=crash-after@-2", "N must be 1 or more", "", 0, fault_kind::fail, 0, 0},
        {"tyxinit:fork=crash-after:3", "the action must be a negative RESULT, short:BYTES, crash or crash-after",
         "", 0, fault_kind::fail, 0, 0},
        {"tyxinit:fork=crashed", "the action must be a negative RESULT, short:BYTES, crash or crash-after", "", 0,
         fault_kind::fail, 0, 0},
        {"tyxinit:fork=", "the action must be a negative RESULT, short:BYTES, crash or crash-after", "", 0,
         fault_kind::fail, 0, 0},
        {"tyxinit:exit=crash-after", "an exit never returns: use crash", "", 0, fault_kind::fail, 0, 0},
        {":fork=-1", "expected PROGRAM:CALL=ACTION[@N]", "", 0, fault_kind::fail, 0, 0},
        {"fork=-1", "expected PROGRAM:CALL=ACTION[@N]", "", 0, fault_kind::fail, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_fault(c.text);
        // Checks for a rule exactly where no error is expected, and stops the test otherwise,
        // because the lines below read the rule.
        ASSERT_EQ(got.rule.has_value(), c.error == nullptr) << got.error;
        if (c.error != nullptr) {
            // The whole message is compared, with the rule quoted as it was typed, so the user can
            // tell which of several --fault options was refused.
            EXPECT_EQ(got.error, std::string("bad --fault '") + c.text + "': " + c.error);
            continue;
        }
        EXPECT_EQ(got.rule->program, c.program);
        EXPECT_EQ(got.rule->number, c.number);
        EXPECT_EQ(got.rule->kind, c.kind);
        // A crash carries no value, so value is compared only for the two kinds that use one: the
        // result of a failed call and the byte limit of a short write.
        if (c.kind == fault_kind::fail || c.kind == fault_kind::short_write) {
            EXPECT_EQ(got.rule->value, c.value);
        }
        EXPECT_EQ(got.rule->nth, c.nth);
        // The rule keeps its own text, which the notes in the test of combined rules below are
        // made from.
        EXPECT_EQ(got.rule->text, c.text);
    }
}

TEST(FaultRules, StrikeAtTheNthMatchingCallOnly) {
    // A copy that is changed by use: each matching call moves the count inside the rule on, so the
    // checks that follow depend on their order.
    fault_rule rule = *parse_fault("tyxinit:write=-1@2").rule;
    // Neither this call nor the next may use up a count. If one did, the first write by tyxinit
    // would already be the second match and would strike too early.
    EXPECT_FALSE(fault_strikes(rule, "tyxinitd", 16)) << "another program does not count";
    EXPECT_FALSE(fault_strikes(rule, "tyxinit", 5)) << "another call does not count";
    EXPECT_FALSE(fault_strikes(rule, "tyxinit", 16));
    EXPECT_TRUE(fault_strikes(rule, "tyxinit", 16));
    // The third match does not strike: @2 means the second call alone, not every call from the
    // second on.
    EXPECT_FALSE(fault_strikes(rule, "tyxinit", 16));
    // Without @N the rule strikes each time, and the * matches whatever program is named.
    fault_rule always = *parse_fault("*:write=-1").rule;
    EXPECT_TRUE(fault_strikes(always, "a", 16));
    EXPECT_TRUE(fault_strikes(always, "b", 16));
    fault_rule crash = *parse_fault("tyxinit:fork=crash-after@2").rule;
    EXPECT_FALSE(fault_strikes(crash, "tyxinit", 1));
    EXPECT_TRUE(fault_strikes(crash, "tyxinit", 1)) << "a crash counts as the other rules count";
    EXPECT_FALSE(fault_strikes(crash, "tyxinit", 1));
}

// The rules that strike one call together: each counts it, a crash at the
// entry wins, the first failure wins over a later one, a short write cuts
// the count unless the call fails, and a crash after the call is kept.
TEST(FaultRules, TogetherEachCountsTheCallAndTheStrongestWins) {
    // Taken from the call table, so the rules, which name the call, and the number handed to
    // apply_faults agree.
    const int32_t WRITE = find_call("write")->number;
    struct rules_case {
        const char* name;
        std::vector<const char*> rules;
        int calls;  // the effect is the last call's
        fault_effect effect;
        // Compared only when the effect is a failure, so the -3 in the crash case is not checked.
        int64_t result;
        int64_t count;  // the byte count after, from 100
        // The text of the rule that asks for a crash once the call is done; empty when there is
        // none.
        const char* crash_after;
        // The rules that struck, each as "fault " and its text, joined by "; " in the order given.
        // A crash at the entry names itself alone.
        const char* note;
    };
    const rules_case cases[] = {
        {"no rule", {}, 1, fault_effect::none, 0, 100, "", ""},
        {"the first failure wins", {"*:write=-3", "*:write=-4"}, 1, fault_effect::fail, -3, 100, "",
         "fault *:write=-3"},
        {"a crash at the entry wins and says only itself", {"*:write=-3", "*:write=crash", "*:write=crash-after"}, 1,
         fault_effect::crash, -3, 100, "", "fault *:write=crash"},
        {"a short write cuts the count", {"*:write=short:10", "*:write=short:20"}, 1, fault_effect::none, 0, 10, "",
         "fault *:write=short:10; fault *:write=short:20"},
        {"no cut once the call fails", {"*:write=-1", "*:write=short:10"}, 1, fault_effect::fail, -1, 100, "",
         "fault *:write=-1; fault *:write=short:10"},
        {"a crash after the call with a short write", {"*:write=short:10", "*:write=crash-after"}, 1,
         fault_effect::none, 0, 10, "*:write=crash-after", "fault *:write=short:10; fault *:write=crash-after"},
        {"@N counts every use though another rule struck it", {"*:write=-1@1", "*:write=-2@2"}, 2,
         fault_effect::fail, -2, 100, "", "fault *:write=-2@2"},
        {"a rule for another program does not strike", {"tyxinitd:write=-1"}, 1, fault_effect::none, 0, 100, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made once per case and kept through the repeated calls below, so the counts in the rules
        // carry over from one call to the next.
        std::vector<fault_rule> rules;
        for (const char* text : c.rules) rules.push_back(*parse_fault(text).rule);
        tyxemu::call_faults got;
        int64_t count = 100;
        // With "-1@1" and "-2@2", the first call fails with -1 while the second rule only counts
        // it. On the second call the first rule is spent and the other strikes, giving -2. Had the
        // second rule not counted a call that another rule struck, the second call would not fail
        // at all.
        for (int i = 0; i < c.calls; i++) {
            // apply_faults lowers the count in place, so each call has to start again from 100.
            count = 100;
            got = tyxemu::apply_faults(rules, "tyxinit", WRITE, count);
        }
        EXPECT_EQ(got.effect, c.effect);
        if (c.effect == fault_effect::fail) {
            EXPECT_EQ(got.result, c.result);
        }
        // The smallest limit stands: short:10 followed by short:20 leaves 10, as the later rule
        // does not raise it again. When the call fails, the count is still the full 100.
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(got.crash_after, c.crash_after);
        EXPECT_EQ(got.note, c.note);
    }
}

TEST(ControlLines, ParseEachCommand) {
    // The doubled backslashes are for the C++ compiler, so the parser sees a backslash and an n
    // and must make a newline of them. The expected text with \x1a is split in two because the b
    // after it would otherwise be read as a further hex digit. A command without a pid gives 0,
    // and one without text gives an empty string. In refused lines the verb is a filler.
    struct { const char* line; bool ok; control_verb verb; int32_t pid; const char* text; } cases[] = {
        {"crash 1", true, control_verb::crash, 1, ""},
        {"kill 7", true, control_verb::kill, 7, ""},
        {"freeze 3", true, control_verb::freeze, 3, ""},
        {"thaw 3", true, control_verb::thaw, 3, ""},
        {"stop", true, control_verb::stop, 0, ""},
        {"type ls -l\\n", true, control_verb::type, 0, "ls -l\n"},
        {"type a\\x1ab\\\\", true, control_verb::type, 0, "a\x1a" "b\\"},
        {"crash 2", false, control_verb::stop, 0, ""},
        {"kill 0", false, control_verb::stop, 0, ""},
        {"kill -1", false, control_verb::stop, 0, ""},
        {"kill 3x", false, control_verb::stop, 0, ""},
        {"stop now", false, control_verb::stop, 0, ""},
        {"reboot", false, control_verb::stop, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto got = parse_control_line(c.line);
        // Of the refused lines, "crash 2" shows that crash takes no number but 1, "kill 0" that
        // pids start at 1, and "stop now" that nothing may follow a command without an argument.
        ASSERT_EQ(got.has_value(), c.ok);
        // A refused line has no value, so there is nothing to read below.
        if (!c.ok) continue;
        EXPECT_EQ(got->verb, c.verb);
        EXPECT_EQ(got->pid, c.pid);
        EXPECT_EQ(got->text, c.text);
    }
}

// Every number tyxemu reads from its user is the whole of its text.
TEST(WholeNumber, TakesOnlyTextThatIsOneNumberAndFitsItsType) {
    // One text with what it gives in each of two types, which separates a text that is no number
    // from a number that does not fit. 2147483648 is one past the largest int32_t, so only the
    // wide result has a value; 9223372036854775808 is one past the largest int64_t, so neither
    // has.
    struct row {
        const char* text;
        std::optional<int64_t> wide;   // as an int64_t
        std::optional<int32_t> narrow;  // as an int32_t
    };
    const row cases[] = {
        {"0", 0, 0},
        {"42", 42, 42},
        {"-7", -7, -7},
        {"2147483648", 2147483648, std::nullopt},
        {"9223372036854775808", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+1", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"12ms", std::nullopt, std::nullopt},
        {"1.5", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Two optionals are compared, so an expected nullopt matches only a refusal, never a
        // result of 0.
        EXPECT_EQ(whole_number<int64_t>(c.text), c.wide);
        EXPECT_EQ(whole_number<int32_t>(c.text), c.narrow);
    }
    // The second argument is the base: ff in base 16 is 15 * 16 + 15 = 255.
    EXPECT_EQ(whole_number<uint64_t>("ff", 16), 255u);
    EXPECT_EQ(whole_number<uint64_t>("0xff", 16), std::nullopt) << "a prefix is the caller's to take off";
    // A minus sign is refused for an unsigned type instead of wrapping round to the largest value.
    EXPECT_EQ(whole_number<uint64_t>("-1"), std::nullopt);
}

}  // namespace
