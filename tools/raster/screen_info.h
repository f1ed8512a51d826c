// Moved to abi/framebuffer.h; kept only until tyxemu includes it there.
#pragma once

#include "abi/framebuffer.h"

using tyxos::fb_bitfield;
using tyxos::fb_fix_screeninfo;
using tyxos::fb_var_screeninfo;
using tyxos::FB_ID_SIZE;
