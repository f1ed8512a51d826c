#include "core/image.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "abi/executable_note.h"
#include "core/unique_fd.h"

namespace tyxemu {

namespace {

constexpr std::size_t MAX_NOTE_SEGMENT = 64 * 1024;
constexpr uint16_t MAX_PROGRAM_HEADERS = 256;
constexpr std::size_t MAX_IMAGES_KEPT = 64;

class file_reader {
public:
    explicit file_reader(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    bool ok() const { return fd_.valid(); }
    bool read_at(uint64_t offset, void* out, std::size_t size) const {
        return pread(fd_.get(), out, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
    }

private:
    unique_fd fd_;
};

std::size_t aligned(std::size_t size) {
    return (size + tyxos::NOTE_ALIGNMENT - 1) & ~std::size_t{tyxos::NOTE_ALIGNMENT - 1};
}

bool notes_carry_brand(const std::vector<unsigned char>& notes) {
    std::size_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
        Elf64_Nhdr header;
        std::memcpy(&header, notes.data() + at, sizeof header);
        std::size_t name_at = at + sizeof header;
        std::size_t desc_at = name_at + aligned(header.n_namesz);
        std::size_t next = desc_at + aligned(header.n_descsz);
        if (next > notes.size() || next <= at) return false;
        if (header.n_type == tyxos::NOTE_TYPE_ABI_VERSION && header.n_namesz == sizeof tyxos::NOTE_OWNER &&
            std::memcmp(notes.data() + name_at, tyxos::NOTE_OWNER, sizeof tyxos::NOTE_OWNER) == 0)
            return true;
        at = next;
    }
    return false;
}

// A file is the same image while none of these changed: a write moves its
// times (finely enough since the kernel stamps a change made after a look
// at them apart from it), a replacement is another inode.
using image_key = std::tuple<dev_t, ino_t, off_t, int64_t, int64_t, int64_t, int64_t>;

std::optional<image_key> key_of(const std::string& path) {
    struct statx info{};
    constexpr unsigned WANTED = STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
    if (statx(AT_FDCWD, path.c_str(), 0, WANTED, &info) != 0 || (info.stx_mask & WANTED) != WANTED) return std::nullopt;
    return image_key{makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino, static_cast<off_t>(info.stx_size),
                     info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec, info.stx_ctime.tv_sec, info.stx_ctime.tv_nsec};
}

std::optional<image_info> read_image(const std::string& host_path) {
    file_reader file(host_path);
    if (!file.ok()) return std::nullopt;
    Elf64_Ehdr header;
    if (!file.read_at(0, &header, sizeof header)) return std::nullopt;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return std::nullopt;
    image_info info;
    info.entry = header.e_entry;
    if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > MAX_PROGRAM_HEADERS) return info;
    // The whole table in one read: this runs at every exec in the machine.
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    if (!file.read_at(header.e_phoff, segments.data(), segments.size() * sizeof(Elf64_Phdr))) return info;
    for (const auto& segment : segments) {
        if (segment.p_type != PT_NOTE || segment.p_filesz > MAX_NOTE_SEGMENT) continue;
        std::vector<unsigned char> notes(segment.p_filesz);
        if (!file.read_at(segment.p_offset, notes.data(), notes.size())) continue;
        if (notes_carry_brand(notes)) {
            info.native = true;
            break;
        }
    }
    return info;
}

}  // namespace

// A machine execs the same few programs again and again: each is read
// once, and afterwards only looked at (one statx, no open of the file).
std::optional<image_info> inspect_image(const std::string& host_path) {
    static std::map<image_key, std::optional<image_info>> known;
    auto key = key_of(host_path);
    if (!key) return read_image(host_path);
    if (auto found = known.find(*key); found != known.end()) return found->second;
    auto info = read_image(host_path);
    if (known.size() >= MAX_IMAGES_KEPT) known.clear();
    known.emplace(*key, info);
    return info;
}

}  // namespace tyxemu
