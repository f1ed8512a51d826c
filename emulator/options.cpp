/*
 * Turns the command line into an options value, or into a message saying why it is refused.
 * parse_options walks the arguments once, left to right, and stops at the first error or at "--",
 * after which the rest belongs to the program. Two small lambdas inside it decide how an option
 * gets its value, and checks that need the whole line, such as the required root, wait until the
 * loop is done. The help text is a literal beside it, so the two have to be kept in step by hand.
 */
#include "options.h"

#include <charconv>
#include <cstdlib>

#include "paths.h"

namespace tyxemu {

namespace {

options_parse refuse(const std::string& why) { return {std::nullopt, why}; }

// The whole text must be the number: "10ms" fails because from_chars stops before the end, and
// "+5" or " 5" fails because it takes neither a plus sign nor leading blanks. A number too large
// for 64 bits comes back as an error, not as a clipped value.
bool parse_integer(const std::string& text, int64_t& out) {
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, out);
    return error == std::errc() && stop == end && !text.empty();
}

// The comparison with zero also refuses "nan", since a NaN is not greater than anything. Fractions
// such as "1.5" pass; "5s" does not, as strtod stops at the s.
bool parse_seconds(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* stop = nullptr;
    out = std::strtod(text.c_str(), &stop);
    return stop == text.c_str() + text.size() && out > 0;
}

}  // namespace

std::string options::program_path() const {
    return program.empty() ? std::string(DEFAULT_PROGRAM) : program.front();
}

// The path is compared after normal_path, not as it was typed. When normal_path gives nothing, the
// answer is no.
bool options::reincarnates() const {
    if (reincarnate || program.empty()) return true;
    auto path = normal_path(program.front());
    return path && *path == DEFAULT_PROGRAM;
}

options_parse parse_options(const std::vector<std::string>& args) {
    options out;
    for (std::size_t i = 0; i < args.size(); i++) {
        std::string name = args[i];
        std::optional<std::string> inline_value;
        // This test comes before the split at "=" and before any option name, so words after "--"
        // are never read as tyxemu's options, even if they look like them.
        if (name == "--") {
            out.program.assign(args.begin() + static_cast<long>(i) + 1, args.end());
            if (out.program.empty()) return refuse("-- must be followed by a PROGRAM");
            break;
        }
        // The split is at the first "=", so a value may hold more of them: "--fault=sh:write=-5"
        // gives the name "--fault" and the value "sh:write=-5". The name is shortened in a copy;
        // args[i] keeps the full spelling for the error messages.
        if (std::size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        // The value is the text after "=", if there was one, or else the next argument, whatever
        // it looks like: "--trace --quiet" traces to a file named "--quiet". Advancing i keeps the
        // loop from reading that argument again as an option. Call it at most once per option, or
        // a second argument is swallowed.
        auto value = [&]() -> std::optional<std::string> {
            if (inline_value) return inline_value;
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        // An option that takes no value refuses "--quiet=1" by returning false, which ends in the
        // unknown option message below; the field then stays as it was.
        auto flag = [&](bool& field) {
            if (inline_value) return false;
            field = true;
            return true;
        };
        bool known = true;
        if (name == "--help" || name == "-h") {
            out.help = true;
        } else if (name == "--check") {
            known = flag(out.check);
        } else if (name == "--reincarnate") {
            known = flag(out.reincarnate);
        } else if (name == "--quiet") {
            known = flag(out.quiet);
        } else if (name == "--stats") {
            known = flag(out.stats);
        } else if (name == "--seccomp") {
            known = flag(out.seccomp);
        } else if (name == "--no-fb") {
            // The two --no- options clear a field that starts true, so they cannot go through
            // flag, which sets one.
            if (inline_value) return refuse("--no-fb takes no value");
            out.framebuffer.present = false;
        } else if (name == "--fb" || name == "--fb-png" || name == "--fb-dump") {
            // An empty value is refused for all three here, so "--fb-png=" is an error. Giving
            // --fb does not undo --no-fb, in whichever order they come.
            auto v = value();
            if (!v || v->empty()) return refuse(name + " needs a value");
            if (name == "--fb-png") out.framebuffer.png_path = *v;
            if (name == "--fb-dump") out.framebuffer.dump_path = *v;
            if (name == "--fb") {
                std::string why;
                auto geometry = parse_framebuffer_option(*v, why);
                if (!geometry) return refuse("--fb " + *v + ": " + why);
                out.framebuffer.geometry = *geometry;
            }
        } else if (name == "--no-pin") {
            if (inline_value) return refuse("--no-pin takes no value");
            out.pin_cpu = false;
        } else if (name == "--root" || name == "--console-log" || name == "--trace" ||
                   name == "--control" || name == "--until" || name == "--tick-us" ||
                   name == "--timeout" || name == "--fault") {
            // An empty value passes this check and is left to the single options: --until,
            // --tick-us and --timeout refuse it, an empty root is caught after the loop, and an
            // empty log, trace or control path equals not giving the option.
            auto v = value();
            if (!v) return refuse(name + " needs a value");
            if (name == "--root") out.root = *v;
            if (name == "--console-log") out.console_log = *v;
            if (name == "--trace") out.trace = *v;
            if (name == "--control") out.control = *v;
            if (name == "--until") {
                if (v->empty()) return refuse("--until needs a text");
                out.until = *v;
            }
            if (name == "--tick-us" && (!parse_integer(*v, out.tick_us) || out.tick_us < 1))
                return refuse("--tick-us needs a whole number of microseconds, 1 or more");
            if (name == "--timeout") {
                double seconds = 0;
                if (!parse_seconds(*v, seconds)) return refuse("--timeout needs a number of seconds above 0");
                out.timeout_seconds = seconds;
            }
            // Rules add up in the order given, whereas a repeated --root or --tick-us replaces the
            // earlier one.
            if (name == "--fault") {
                fault_parse rule = parse_fault(*v);
                if (!rule.rule) return refuse(rule.error);
                out.faults.push_back(*rule.rule);
            }
        } else {
            known = false;
        }
        // A bare word gets its own message, since the likely slip is a program given without "--",
        // as in "tyxemu /bin/ls". No value has been taken when known is false, so args[i] is still
        // the offending word.
        if (!known && name.rfind('-', 0) != 0)
            return refuse("unknown option " + args[i] + ": a PROGRAM goes after --, as in tyxemu --root DIR -- " +
                          args[i]);
        if (!known) return refuse("unknown option " + args[i] + " (see --help)");
    }
    // Help and the host check need no root, so they return before it is required. Errors in the
    // loop come first all the same: "--help --bogus" is refused.
    if (out.help || out.check) return {out, ""};
    if (out.root.empty()) return refuse("--root DIR is required (see --help)");
    return {out, ""};
}

// Defaults and exit statuses are repeated here as plain text, so a change to DEFAULT_TICK_US or an
// EXIT_ constant has to be made here too. The text ends with a newline, and callers add none.
std::string help_text() {
    return R"(usage: tyxemu [OPTIONS] [-- PROGRAM [ARG...]]

Runs TyxOS native programs on Linux: plays the TyxOS kernel for them by
tracing them and translating their native calls. The machine is a
container: its processes live in a PID and a mount namespace of their own,
the root is their /, and of the host only /usr is seen, read-only. PROGRAM is a TyxOS path
inside the root; it runs as TyxOS pid 1. Without PROGRAM, /sbin/tyxinit
boots as process 1, with no descriptor open, and is reincarnated whenever
it dies. A PROGRAM other than /sbin/tyxinit is a tool run: it starts with
the console on descriptors 0 to 2, finds /dev and /proc mounted, and
tyxemu ends when it ends, with its status.

Options:
  --root DIR           the whole TyxOS file tree (required)
  --tick-us N          length of a clock tick in microseconds (default 10000);
                       sys_poll's timeout counts tenths of a tick
  --console-log FILE   everything written to the console, byte for byte
  --trace FILE         one line per native call: ticks, pid, program, call,
                       arguments, result
  --fault RULE         make a native call fail (repeatable):
                         PROGRAM:CALL=RESULT[@N]   fail with RESULT (< 0),
                                                   always or at the Nth use
                         PROGRAM:write=short:BYTES[@N]
                                                   write at most BYTES
                       PROGRAM is a file name or *, CALL a call name
  --until TEXT         stop with status 0 once the console has shown TEXT
  --timeout SECONDS    stop after that long, with status 124
  --reincarnate        reincarnate PROGRAM like process 1 when it dies
  --control PATH       a FIFO (made if missing) taking one command a line:
                         crash 1        process 1 gets SIGSEGV
                         kill PID       end TyxOS process PID (1: reincarnate)
                         freeze PID     stop PID where it is
                         thaw PID       let a frozen PID go on
                         type TEXT      type TEXT on the console (\n \r \t
                                        \\ \xHH are escapes)
                         stop           stop the machine, status 0
  --fb GEOMETRY        the screen behind /dev/fb0 (default 1024x768x32):
                       WIDTHxHEIGHTxBPP[,stride=BYTES][,smem=BYTES]
                       [,start=HEX][,id=TEXT][,red=OFFSET:LENGTH]
                       [,green=OFFSET:LENGTH][,blue=OFFSET:LENGTH]
                       [,transp=OFFSET:LENGTH]; rows default to WIDTH*BPP
                       bits rounded up to bytes, smem to one screen, start
                       to fd000000, id to tyxemu-fb, red 16:8, green 8:8,
                       blue 0:8 whatever the depth, no transp
  --no-fb              a machine without /dev/fb0
  --fb-png FILE        when the run ends, write the screen as a PNG image,
                       each pixel decoded by the geometry
  --fb-dump FILE       when the run ends, write the screen's raw bytes
  --quiet              do not copy the console to standard output
  --seccomp            stop native calls with a seccomp filter: one stop per
                       native call instead of two, but every process of the
                       machine, Linux programs included, carries the filter
  --stats              at the end, print the native calls, stops and ptrace
                       operations counted, to standard error
  --no-pin             do not pin tyxemu and its native processes to one CPU
  --check              whether this host can run a machine (ptrace,
                       pseudo-terminals, namespaces): says what is missing
                       in one line and exits with that refusal's status
  --help               this text

On a terminal, keys go to the console; press Ctrl-] twice to leave.
Exit status: 0 (stop, --until), the tool's status, 2 usage, 3 ptrace not
permitted, 4 start failed, 5 no namespaces, 6 no pseudo-terminals (no
/dev/pts), 124 timeout, 128+N on signal N.
)";
}

}  // namespace tyxemu
