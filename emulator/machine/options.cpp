/*
 * Turns tyxemu's command line into a filled options value or a text saying why it was refused, and
 * builds the help text. Both work from one table, OPTIONS, whose rows hold an option's name, the
 * placeholder for its value, its description and the function that checks and stores the value.
 * parse_options finds the row for an argument, works out its value and hands it to that function;
 * a non-empty answer ends the parse as the refusal. Checks that need the whole command line, such
 * as the one for --root, wait until the loop is over. The methods of options then tell what the
 * chosen program means for the run.
 */
#include "machine/options.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/paths.h"
#include "core/whole_number.h"

namespace tyxemu {

namespace {

// A refusal carries no options, so a caller cannot go on with a half-filled value.
options_parse refuse(const std::string& why) { return {std::nullopt, why}; }

// strtod stops at the first character it cannot use, so comparing stop with the end of the text
// refuses trailing characters: "1.5" passes, "5s" stops before the s and fails. out is written
// before that test and means something only when the result is true.
bool parse_seconds(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* stop = nullptr;
    out = std::strtod(text.c_str(), &stop);
    // The comparison also turns away "nan", which strtod accepts: NaN is not greater than 0.
    return stop == text.c_str() + text.size() && out > 0;
}

const std::string ACCEPTED;  // what an apply answers when the value is good
constexpr int64_t MAX_PORT = 65535;

// The value is a parameter because some fields are switched off by their option: --no-fb,
// --no-fast-path and --no-pin pass false.
std::string set_flag(bool& field, bool value) {
    field = value;
    return ACCEPTED;
}

std::string set_text(std::string& field, const std::string& value) {
    field = value;
    return ACCEPTED;
}

// Options that need a value and have no use for an empty one.
std::string set_nonempty(std::string& field, const std::string& value, const char* name) {
    // An empty value gets this far when it is written out, as in "--fb-png=": parse_options itself
    // refuses only a value that is missing altogether.
    if (value.empty()) return std::string(name) + " needs a value";
    field = value;
    return ACCEPTED;
}

// The order of the rows is their order in the help. An empty placeholder marks a flag, for which
// parse_options refuses a value. A lambda with several returns must deduce one type from them all,
// hence std::string(...) around the literals that stand beside return ACCEPTED.
constexpr option_spec OPTIONS[] = {
    {"--root", "DIR", "the whole TyxOS file tree (required)",
     [](options& o, const std::string& v) { return set_text(o.root, v); }},
    {"--tick-us", "N",
     "length of a clock tick in microseconds (default 10000);\n"
     "sys_poll's timeout counts tenths of a tick",
     [](options& o, const std::string& v) {
         auto tick_us = whole_number<int64_t>(v);
         if (!tick_us || *tick_us < 1) return std::string("--tick-us needs a whole number of microseconds, 1 or more");
         o.tick_us = *tick_us;
         return ACCEPTED;
     }},
    {"--console-log", "FILE", "everything written to the console, byte for byte",
     [](options& o, const std::string& v) { return set_text(o.console_log, v); }},
    {"--trace", "FILE",
     "one line per native call: ticks, pid, program, call,\n"
     "arguments, result",
     [](options& o, const std::string& v) { return set_text(o.trace, v); }},
    {"--fault", "RULE",
     "make a native call fail, or crash there (repeatable):\n"
     "  PROGRAM:CALL=RESULT[@N]   fail with RESULT (< 0),\n"
     "                            always or at the Nth use\n"
     "  PROGRAM:write=short:BYTES[@N]\n"
     "                            write at most BYTES\n"
     "  PROGRAM:CALL=crash[@N]    SIGSEGV as the call is\n"
     "                            entered: it never happens\n"
     "  PROGRAM:CALL=crash-after[@N]\n"
     "                            SIGSEGV once the call took\n"
     "                            effect, before its result is\n"
     "                            seen (not for exit)\n"
     "PROGRAM is a file name or *, CALL a call name; N counts\n"
     "matching calls across the machine, from 1; process 1's\n"
     "crash is its death (and reincarnation)",
     [](options& o, const std::string& v) {
         // Rules add up in the order given. The error must have text whenever there is no rule,
         // since parse_options takes an empty answer as acceptance.
         fault_parse rule = parse_fault(v);
         if (!rule.rule) return rule.error;
         o.faults.push_back(*rule.rule);
         return ACCEPTED;
     }},
    {"--until", "TEXT", "stop with status 0 once the console has shown TEXT",
     [](options& o, const std::string& v) {
         if (v.empty()) return std::string("--until needs a text");
         return set_text(o.until, v);
     }},
    {"--timeout", "SECONDS", "stop after that long, with status 124",
     [](options& o, const std::string& v) {
         // Parsed into a local first, so that a refused text leaves o.timeout_seconds as it was.
         double seconds = 0;
         if (!parse_seconds(v, seconds)) return std::string("--timeout needs a number of seconds above 0");
         o.timeout_seconds = seconds;
         return ACCEPTED;
     }},
    {"--reincarnate", "", "reincarnate PROGRAM like process 1 when it dies (one that dies within 100 ticks of its start comes back 100 ticks after it)",
     [](options& o, const std::string&) { return set_flag(o.reincarnate, true); }},
    {"--control", "PATH",
     "a FIFO (made if missing) taking one command a line:\n"
     "  crash 1        process 1 gets SIGSEGV\n"
     "  kill PID       end TyxOS process PID (1: reincarnate)\n"
     "  freeze PID     stop PID where it is\n"
     "  thaw PID       let a frozen PID go on\n"
     "  type TEXT      type TEXT on the console (\\n \\r \\t\n"
     "                 \\e \\xHH are escapes, \\\\ a backslash)\n"
     "  stop           stop the machine, status 0",
     [](options& o, const std::string& v) { return set_text(o.control, v); }},
    {"--fb", "GEOMETRY",
     "the screen behind /dev/fb0 (default 1024x768x32):\n"
     "WIDTHxHEIGHTxBPP[,stride=BYTES][,smem=BYTES]\n"
     "[,start=HEX][,id=TEXT][,red=OFFSET:LENGTH]\n"
     "[,green=OFFSET:LENGTH][,blue=OFFSET:LENGTH]\n"
     "[,transp=OFFSET:LENGTH]; rows default to WIDTH*BPP\n"
     "bits rounded up to bytes, smem to one screen, start\n"
     "to fd000000, id to tyxemu-fb, red 16:8, green 8:8,\n"
     "blue 0:8 whatever the depth, no transp",
     [](options& o, const std::string& v) {
         if (v.empty()) return std::string("--fb needs a value");
         std::string why;
         auto geometry = parse_framebuffer_option(v, why);
         if (!geometry) return "--fb " + v + ": " + why;
         // Only the geometry changes here, so --no-fb holds whether it comes before or after --fb.
         o.framebuffer.geometry = *geometry;
         return ACCEPTED;
     }},
    {"--no-fb", "", "a machine without /dev/fb0",
     [](options& o, const std::string&) { return set_flag(o.framebuffer.present, false); }},
    {"--fb-png", "FILE",
     "when the run ends, write the screen as a PNG image,\n"
     "each pixel decoded by the geometry",
     [](options& o, const std::string& v) { return set_nonempty(o.framebuffer.png_path, v, "--fb-png"); }},
    {"--fb-dump", "FILE", "when the run ends, write the screen's raw bytes",
     [](options& o, const std::string& v) { return set_nonempty(o.framebuffer.dump_path, v, "--fb-dump"); }},
    {"--quiet", "", "do not copy the console to standard output",
     [](options& o, const std::string&) { return set_flag(o.quiet, true); }},
    {"--seccomp", "",
     "stop native calls with a seccomp filter instead of\n"
     "syscall user dispatch: one stop per call at tyxemu,\n"
     "and a fast path that a jump into it cannot misuse,\n"
     "but every process of the machine, Linux programs\n"
     "included, carries the filter and pays for it",
     [](options& o, const std::string&) { return set_flag(o.seccomp, true); }},
    {"--no-fast-path", "",
     "stop at every native call, instead of translating the\n"
     "plain ones inside each native process (even without\n"
     "it, the calls a --fault rule names are never fast\n"
     "in the programs it names)",
     [](options& o, const std::string&) { return set_flag(o.fast_path, false); }},
    {"--stats", "",
     "at the end, print the native calls (and how many of\n"
     "them the fast path made), stops and ptrace\n"
     "operations counted, to standard error",
     [](options& o, const std::string&) { return set_flag(o.stats, true); }},
    {"--max-processes", "N",
     "the most processes (and threads) the machine may have\n"
     "at once (default 1024); a fork beyond fails inside",
     [](options& o, const std::string& v) {
         auto processes = whole_number<int64_t>(v);
         if (!processes || *processes < 1) return std::string("--max-processes needs a whole number, 1 or more");
         o.limits.processes = *processes;
         return ACCEPTED;
     }},
    {"--max-memory", "MIB",
     "the most memory the machine may use, in MiB (default\n"
     "half the host's); without cgroup v2, each process's",
     [](options& o, const std::string& v) {
         auto mib = whole_number<int64_t>(v);
         // Dividing the limit, instead of multiplying the input, finds a value too large for bytes
         // before the product below can overflow int64_t.
         if (!mib || *mib < 1 || *mib > INT64_MAX / MIB)
             return std::string("--max-memory needs a whole number of MiB, 1 or more");
         o.limits.memory_bytes = *mib * MIB;
         return ACCEPTED;
     }},
    {"--share-network", "",
     "the host's network instead of one of the machine's own:\n"
     "its programs may then reach every address and port the\n"
     "host reaches, listen on the host's ports and reach the\n"
     "host's abstract local sockets",
     [](options& o, const std::string&) { return set_flag(o.share_network, true); }},
    {"--gdb", "PORT[:PROGRAM]",
     "serve gdb's remote protocol on 127.0.0.1:PORT (0: a\n"
     "free port, told on standard error) for process 1,\n"
     "or for the first process that executes PROGRAM (a\n"
     "TyxOS path), held at its first instruction until\n"
     "gdb comes; the rest of the machine runs on",
     [](options& o, const std::string& v) {
         const std::string usage = "--gdb needs PORT or PORT:PROGRAM, a port from 0 to 65535 and a TyxOS path";
         std::size_t colon = v.find(':');
         // Without a colon, find gives npos and substr takes the whole text as the port. With one,
         // the text is cut at the first colon: "1234:/bin/a:b" gives port 1234 and program
         // "/bin/a:b".
         auto port = whole_number<int64_t>(std::string_view(v).substr(0, colon));
         // The upper bound keeps the cast to uint16_t exact: 65536 would otherwise become 0, which
         // asks for a free port.
         if (!port || *port < 0 || *port > MAX_PORT) return usage;
         gdb_option gdb{static_cast<uint16_t>(*port), ""};
         if (colon != std::string::npos) {
             gdb.program = v.substr(colon + 1);
             // A colon promises a program, so "1234:" is refused rather than read as process 1;
             // leaving the colon out is the way to ask for that.
             if (gdb.program.empty() || gdb.program.front() != '/') return usage;
         }
         o.gdb = gdb;
         return ACCEPTED;
     }},
    {"--no-pin", "", "do not pin tyxemu and its native processes to one CPU",
     [](options& o, const std::string&) { return set_flag(o.pin_cpu, false); }},
    {"--check", "",
     "whether this host can run a machine (ptrace,\n"
     "pseudo-terminals, namespaces): says what is missing\n"
     "in one line and exits with that refusal's status",
     [](options& o, const std::string&) { return set_flag(o.check, true); }},
    {"--help", "", "this text", [](options& o, const std::string&) { return set_flag(o.help, true); }, "-h"},
};

const option_spec* find_option(std::string_view name) {
    for (const option_spec& option : OPTIONS) {
        // Names must match in full; abbreviations are not recognised. The test for an empty alias
        // matters when an argument is itself empty: it would otherwise equal the missing alias of
        // the first row and be taken for --root.
        if (name == option.name || (!option.alias.empty() && name == option.alias)) return &option;
    }
    return nullptr;
}

constexpr std::string_view HELP_INTRO = R"(usage: tyxemu [OPTIONS] [-- PROGRAM [ARG...]]

Runs TyxOS native programs on Linux: plays the TyxOS kernel for them by
tracing them and translating their native calls. The machine is a
container: its processes live in PID, mount, user, network, IPC, UTS and
cgroup namespaces of their own, root inside is no root of the host, the
root is their /, and of the host only /usr is seen, read-only. PROGRAM is a TyxOS path
inside the root; it runs as TyxOS pid 1. Without PROGRAM, /sbin/tyxinit
boots as process 1, with no descriptor open, and is reincarnated whenever
it dies. A PROGRAM other than /sbin/tyxinit is a tool run: it starts with
the console on descriptors 0 to 2, finds /dev and /proc mounted, and
tyxemu ends when it ends, with its status.

Options:
)";

// The raw string begins with a line break, which leaves a blank line between the last option's
// entry and this text.
constexpr std::string_view HELP_OUTRO = R"(
On a terminal, keys go to the console; press Ctrl-] twice to leave.
Exit status: 0 (stop, --until), the tool's status, 2 usage, 3 ptrace not
permitted, 4 start failed, 5 no namespaces, 6 no pseudo-terminals (no
/dev/pts), 124 timeout, 128+N on signal N.
)";

constexpr std::size_t HELP_INDENT = 2;   // before an option's name
// An entry must be shorter than this to keep a space before its description. "--gdb
// PORT[:PROGRAM]" with its indent is 22 characters and gets one space; at 23 the description would
// move to the next line.
constexpr std::size_t HELP_COLUMN = 23;  // where its description starts

// "  --name VALUE" and the description beside it, its further lines
// under its first.
std::string help_entry(const option_spec& option) {
    std::string entry = std::string(HELP_INDENT, ' ') + std::string(option.name);
    if (!option.value_name.empty()) entry += " " + std::string(option.value_name);
    const std::string margin(HELP_COLUMN, ' ');
    // A name too long for the column puts its description on the next line.
    entry += entry.size() < HELP_COLUMN ? std::string(HELP_COLUMN - entry.size(), ' ') : "\n" + margin;
    std::string_view text = option.help;
    // Each round copies one line, starts the next at the margin and drops what it copied, so find
    // can search from the front again. The last line, or the only one, has no line break and is
    // added after the loop.
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        entry += std::string(text.substr(0, end)) + "\n" + margin;
        text.remove_prefix(end + 1);
    }
    return entry + std::string(text) + "\n";
}

}  // namespace

// Gives the path as typed; boots() is what compares it in normal form.
std::string options::program_path() const {
    return program.empty() ? std::string(DEFAULT_PROGRAM) : program.front();
}

// Another spelling of the default program's path counts as booting too if normal_path reduces it
// to the same text. A path for which it gives nothing counts as a tool run. Arguments after the
// program play no part.
bool options::boots() const {
    if (program.empty()) return true;
    auto path = normal_path(program.front());
    return path && *path == DEFAULT_PROGRAM;
}

// --reincarnate matters only for a tool run: a boot reincarnates process 1 with or without it.
bool options::reincarnates() const { return reincarnate || boots(); }

// Arguments are applied from left to right and the first refusal ends the parse. An option given
// twice keeps its later value, except --fault, which collects its rules.
options_parse parse_options(const std::vector<std::string>& args) {
    options out;
    for (std::size_t i = 0; i < args.size(); i++) {
        std::string name = args[i];
        std::optional<std::string> inline_value;
        // Tested before any lookup, because all that follows belongs to the program: "-- /bin/ls
        // --quiet" gives a program of two elements and leaves tyxemu's own quiet unset.
        if (name == "--") {
            out.program.assign(args.begin() + static_cast<long>(i) + 1, args.end());
            if (out.program.empty()) return refuse("-- must be followed by a PROGRAM");
            break;
        }
        // Only the first = separates name from value, so "--fb=1024x768x32,stride=4096" keeps
        // "1024x768x32,stride=4096" whole. The value has to be copied out before name is cut
        // short.
        if (std::size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const option_spec* option = find_option(name);
        // A bare word is most likely a program given without --, so the message shows how to write
        // it. It quotes args[i], since name may have lost its "=value" by now.
        if (!option && name.rfind('-', 0) != 0)
            return refuse("unknown option " + args[i] + ": a PROGRAM goes after --, as in tyxemu --root DIR -- " +
                          args[i]);
        if (!option) return refuse("unknown option " + args[i] + " (see --help)");
        std::string value;
        if (option->value_name.empty()) {
            if (inline_value) return refuse(name + " takes no value");
        } else if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like: "--trace --quiet" traces to a
            // file named "--quiet". Advancing i keeps the loop from reading it again as an option.
            value = args[++i];
        } else {
            return refuse(name + " needs a value");
        }
        if (std::string why = option->apply(out, value); !why.empty()) return refuse(why);
    }
    // Neither of these needs a file tree, so they return before --root is demanded. A bad option
    // elsewhere on the line has already been refused by then.
    if (out.help || out.check) return {out, ""};
    if (out.root.empty()) return refuse("--root DIR is required (see --help)");
    return {out, ""};
}

// The span refers to the static table itself, so it stays valid for the whole run.
std::span<const option_spec> option_table() { return OPTIONS; }

std::string help_text() {
    std::string text(HELP_INTRO);
    for (const option_spec& option : OPTIONS) text += help_entry(option);
    return text += HELP_OUTRO;
}

}  // namespace tyxemu
