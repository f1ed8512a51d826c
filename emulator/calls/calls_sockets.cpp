// Socket pairs: the channel relies on one write arriving whole at one
// read, so a TyxOS stream pair is a Linux SOCK_SEQPACKET pair.
#include <sys/socket.h>

#include "abi/call_arguments.h"
#include "calls/handlers.h"

namespace tyxemu {

namespace {


}  // namespace

call_action handle_socketpair(call_context& ctx) {
    if (ctx.arg(0) != tyxos::SOCKET_LOCAL || ctx.arg(1) != tyxos::SOCKET_STREAM ||
        ctx.arg(2) != tyxos::SOCKET_DEFAULT_PROTOCOL)
        return call_action::fail();
    return ctx.call_linux({AF_UNIX, SOCK_SEQPACKET, 0, ctx.raw(3)});
}

}  // namespace tyxemu
