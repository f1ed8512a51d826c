// tyxemu: the TyxOS kernel stand-in. See --help.
#include <link.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/say.h"
#include "machine/machine.h"
#include "machine/options.h"

namespace {

// tyxemu is linked statically and relocates itself as it starts: the
// relocations, most of its first read-only segment, are not read again,
// and need not stay resident. Its first page, the headers, is kept.
void let_go_of_relocations() {
    dl_iterate_phdr([](dl_phdr_info* info, size_t, void*) {
        constexpr uintptr_t PAGE = 4096;
        for (int i = 0; i < info->dlpi_phnum; i++) {
            const ElfW(Phdr)& segment = info->dlpi_phdr[i];
            if (segment.p_type != PT_LOAD || segment.p_offset != 0 || (segment.p_flags & (PF_X | PF_W)) != 0)
                continue;
            uintptr_t from = info->dlpi_addr + segment.p_vaddr + PAGE;
            uintptr_t to = (info->dlpi_addr + segment.p_vaddr + segment.p_memsz) & ~(PAGE - 1);
            if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
        }
        return 1;  // the executable comes first; nothing else is loaded
    }, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    let_go_of_relocations();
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
