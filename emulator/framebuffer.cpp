// The framebuffer /dev/fb0. Not built yet: an open of /dev/fb0 fails, so
// no descriptor is ever marked special_kind::framebuffer meanwhile.
#include "handlers.h"

namespace tyxemu {

call_action framebuffer_open(call_context&, int32_t) { return call_action::fail(); }
call_action framebuffer_ioctl(call_context&) { return call_action::fail(); }
call_action framebuffer_mmap(call_context&) { return call_action::fail(); }
call_action framebuffer_write(call_context&) { return call_action::fail(); }

}  // namespace tyxemu
