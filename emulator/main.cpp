// tyxemu: the TyxOS kernel stand-in. See --help.
#include <cstdio>
#include <string>
#include <vector>

#include "core/say.h"
#include "machine/machine.h"
#include "machine/options.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    tyxemu::options_parse parsed = tyxemu::parse_options(args);
    if (!parsed.opts) {
        tyxemu::say(parsed.error);
        return tyxemu::EXIT_USAGE;
    }
    if (parsed.opts->help) {
        fputs(tyxemu::help_text().c_str(), stdout);
        return 0;
    }
    tyxemu::machine m(std::move(*parsed.opts));
    return m.run();
}
