/*
 * Turns the fake kernel's recorded calls into lines of text that tests compare with literals, and
 * packs spawn requests for tests to send. The wording of each line is part of the tests'
 * expectations, so a change here alters the expected traces.
 */
#include "init_fixture.h"

#include <sstream>

namespace {

// Items are joined by single spaces without quotes, so ["a b"] and ["a", "b"] look the same.
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); i++) out += (i ? " " : "") + items[i];
    return out + "]";
}

std::string describe(const fake::call_record& c) {
    std::ostringstream out;
    out << c.name;
    switch (c.number) {
    case nc::mkdir:
        out << " " << c.texts[0];
        break;
    case nc::mount:
        out << " " << c.texts[0] << " " << c.texts[1] << " " << c.texts[2] << " " << c.args[3]
            << (c.args[4] == 0 ? " null" : " data");
        break;
    case nc::open:
        out << " " << c.texts[0] << " " << c.args[1];
        break;
    case nc::mknod:
        out << " " << c.texts[0] << " " << c.args[1] << " " << c.args[2];
        break;
    case nc::write:
        out << " " << c.args[0] << " \"" << c.bytes << "\"";
        break;
    case nc::ioctl:
        // Only the request is in hex; the stream is set back to decimal for the last argument.
        out << " " << c.args[0] << " 0x" << std::hex << c.args[1] << std::dec << " " << c.args[2];
        break;
    // A null environment prints as null, an empty one as [].
    case nc::exec:
        out << " " << c.texts[0] << " " << quoted_list(c.argv) << " "
            << (c.envp ? quoted_list(*c.envp) : std::string("null"));
        break;
    // Pointer arguments point into frames that are gone by now: only the
    // plain values are shown.
    case nc::socketpair:
        out << " " << c.args[0] << " " << c.args[1] << " " << c.args[2];
        break;
    case nc::poll:
        out << " count=" << c.args[1] << " timeout=" << c.args[2];
        break;
    case nc::read:
        out << " " << c.args[0] << " " << c.args[2];
        break;
    case nc::wait:
        out << " " << c.args[0] << " " << c.args[2];
        break;
    case nc::dup2:
        out << " " << c.args[0] << " " << c.args[1];
        break;
    case nc::fork:
    case nc::exit:
    case nc::setsid:
    case nc::uptime:
        break;
    // Other calls show their first argument alone, as in "close 3" or "kill 21".
    default:
        out << " " << c.args[0];
        break;
    }
    return out.str();
}

}  // namespace

// A start index at or past the end gives an empty list.
std::vector<std::string> init_harness::trace(size_t from) const {
    std::vector<std::string> out;
    for (size_t i = from; i < k.calls.size(); i++) out.push_back(describe(k.calls[i]));
    return out;
}

spawn_request make_request(int32_t request_number, const std::string& label, const std::string& program,
                           const std::vector<std::string>& args, const std::vector<std::string>& env) {
    // Zeroed first, so the strncpy calls, which stop one byte short, always leave a closing NUL;
    // longer labels and programs are cut.
    spawn_request r{};
    r.kind = MSG_SPAWN;
    r.request_number = request_number;
    std::strncpy(r.label, label.c_str(), sizeof r.label - 1);
    std::strncpy(r.program, program.c_str(), sizeof r.program - 1);
    uint16_t used = 0;
    // Copies a text with its NUL and returns where it starts: "a" then "bc" get offsets 0 and 2,
    // and the next text starts at 5. All texts together have to fit in strings.
    auto pack = [&](const std::string& text) {
        uint16_t at = used;
        std::memcpy(r.strings + used, text.c_str(), text.size() + 1);
        used = static_cast<uint16_t>(used + text.size() + 1);
        return at;
    };
    // Arguments and environment share one buffer, the environment following the last argument.
    for (const auto& a : args) r.arg_offsets[r.arg_count++] = pack(a);
    for (const auto& e : env) r.env_offsets[r.env_count++] = pack(e);
    return r;
}
