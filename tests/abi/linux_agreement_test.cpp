// Where the native interface takes Linux's values and layouts, it has them:
// tyxemu hands poll records and protection bits to Linux unchanged, and
// raster's screen structures are the ones a Linux framebuffer fills. The
// Linux headers come first, so a macro of theirs that an abi/ name spelt
// would break this file.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "abi/call_arguments.h"
#include "abi/channel.h"
#include "abi/directory_entry.h"
#include "abi/framebuffer.h"
#include "abi/native_calls.h"
#include "abi/state_file.h"

namespace {

// Compares by value, at run time, so a mismatch is a failed test with the row's name and not a
// build that stops. A new constant needs one more row only; the array takes its length from the
// list.
TEST(Abi, ValuesAreLinuxsWhereTheInterfaceTakesThem) {
    const struct {
        // Used only in the failure message; it plays no part in the comparison.
        const char* name;
        // Both sides are widened to one signed 64-bit type, so enumerators, ints and unsigned
        // macros compare without mixed-sign conversions. The braces refuse at compile time a
        // constant that does not fit.
        int64_t native;
        // Not called plain "linux": GNU dialects predefine that word as a macro for 1, which would
        // break the declaration.
        int64_t linux_value;
    } cases[] = {
        {"POLLIN", tyxos::POLL_INPUT, POLLIN},
        {"POLLERR", tyxos::POLL_ERROR, POLLERR},
        {"POLLHUP", tyxos::POLL_HANGUP, POLLHUP},
        {"POLLNVAL", tyxos::POLL_INVALID, POLLNVAL},
        {"O_RDONLY", tyxos::OPEN_READ, O_RDONLY},
        {"O_WRONLY", tyxos::OPEN_WRITE, O_WRONLY},
        {"O_RDWR", tyxos::OPEN_READ_WRITE, O_RDWR},
        {"WAIT_ANY", tyxos::WAIT_ANY_CHILD, WAIT_ANY},
        {"WNOHANG", tyxos::WAIT_NO_HANG, WNOHANG},
        {"PROT_READ", tyxos::MMAP_READ, PROT_READ},
        {"PROT_WRITE", tyxos::MMAP_WRITE, PROT_WRITE},
        {"PROT_EXEC", tyxos::MMAP_EXECUTE, PROT_EXEC},
        {"MAP_SHARED", tyxos::MMAP_SHARED, MAP_SHARED},
        {"MAP_PRIVATE", tyxos::MMAP_PRIVATE, MAP_PRIVATE},
        {"AF_UNIX", tyxos::SOCKET_LOCAL, AF_UNIX},
        {"SOCK_STREAM", tyxos::SOCKET_STREAM, SOCK_STREAM},
        {"TIOCSCTTY", tyxos::IOCTL_SET_CONTROLLING_TERMINAL, TIOCSCTTY},
        {"FBIOGET_VSCREENINFO", tyxos::IOCTL_FB_GET_VSCREENINFO, FBIOGET_VSCREENINFO},
        {"FBIOGET_FSCREENINFO", tyxos::IOCTL_FB_GET_FSCREENINFO, FBIOGET_FSCREENINFO},
        {"FB_TYPE_PACKED_PIXELS", tyxos::FRAMEBUFFER_TYPE_PACKED_PIXELS, FB_TYPE_PACKED_PIXELS},
        {"FB_VISUAL_TRUECOLOR", tyxos::FRAMEBUFFER_VISUAL_TRUECOLOR, FB_VISUAL_TRUECOLOR},
        {"DT_FIFO", tyxos::ENTRY_TYPE_FIFO, DT_FIFO},
        {"DT_CHR", tyxos::ENTRY_TYPE_CHARACTER_DEVICE, DT_CHR},
        {"DT_DIR", tyxos::ENTRY_TYPE_DIRECTORY, DT_DIR},
        {"DT_BLK", tyxos::ENTRY_TYPE_BLOCK_DEVICE, DT_BLK},
        {"DT_REG", tyxos::ENTRY_TYPE_REGULAR, DT_REG},
        {"DT_LNK", tyxos::ENTRY_TYPE_LINK, DT_LNK},
        {"DT_SOCK", tyxos::ENTRY_TYPE_SOCKET, DT_SOCK},
    };
    // EXPECT_EQ does not stop the loop, so one run reports every row that differs.
    for (const auto& c : cases) EXPECT_EQ(c.native, c.linux_value) << c.name;
}

// Size alone would miss fields that changed places. In pollfd a 4-byte fd is followed by two
// 2-byte fields, events at 4 and revents at 6: swapped, they still make 8 bytes, and only the
// offset rows fail. The directory record has offset rows but no size row, since its name varies in
// length and d_reclen gives each record's real length.
TEST(Abi, LayoutsAreLinuxsWhereTheInterfaceTakesThem) {
    const struct {
        const char* name;
        // Sizes and offsets are both plain byte counts, so one table holds the two kinds of row.
        size_t native;
        // The leading :: in these entries picks the system header's structure; without it the name
        // would not say which of the two is meant.
        size_t linux_value;
    } cases[] = {
        {"sizeof pollfd", sizeof(tyxos::pollfd), sizeof(::pollfd)},
        {"pollfd.events", offsetof(tyxos::pollfd, events), offsetof(::pollfd, events)},
        {"pollfd.revents", offsetof(tyxos::pollfd, revents), offsetof(::pollfd, revents)},
        {"sizeof fb_var_screeninfo", sizeof(tyxos::fb_var_screeninfo), sizeof(::fb_var_screeninfo)},
        {"fb_var_screeninfo.bits_per_pixel", offsetof(tyxos::fb_var_screeninfo, bits_per_pixel),
         offsetof(::fb_var_screeninfo, bits_per_pixel)},
        {"fb_var_screeninfo.red", offsetof(tyxos::fb_var_screeninfo, red), offsetof(::fb_var_screeninfo, red)},
        {"fb_var_screeninfo.colorspace", offsetof(tyxos::fb_var_screeninfo, colorspace),
         offsetof(::fb_var_screeninfo, colorspace)},
        {"sizeof fb_fix_screeninfo", sizeof(tyxos::fb_fix_screeninfo), sizeof(::fb_fix_screeninfo)},
        {"fb_fix_screeninfo.smem_len", offsetof(tyxos::fb_fix_screeninfo, smem_len),
         offsetof(::fb_fix_screeninfo, smem_len)},
        {"fb_fix_screeninfo.line_length", offsetof(tyxos::fb_fix_screeninfo, line_length),
         offsetof(::fb_fix_screeninfo, line_length)},
        {"fb_fix_screeninfo.capabilities", offsetof(tyxos::fb_fix_screeninfo, capabilities),
         offsetof(::fb_fix_screeninfo, capabilities)},
        {"dirent64.d_reclen", offsetof(tyxos::linux_dirent64, d_reclen), offsetof(::dirent64, d_reclen)},
        {"dirent64.d_type", offsetof(tyxos::linux_dirent64, d_type), offsetof(::dirent64, d_type)},
        {"dirent64.d_name", offsetof(tyxos::linux_dirent64, d_name), offsetof(::dirent64, d_name)},
    };
    // An earlier field that changes size usually shifts the later ones too, so several rows of one
    // structure may fail together; the one with the lowest offset is nearest the cause.
    for (const auto& c : cases) EXPECT_EQ(c.native, c.linux_value) << c.name;
}

}  // namespace
