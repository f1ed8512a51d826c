// File attributes and attribute indexes, native calls 193-197. Not built
// yet: every call fails until the attribute store is written here.
#include "handlers.h"

namespace tyxemu {

call_action handle_attr_set(call_context&) { return call_action::fail(); }
call_action handle_attr_get(call_context&) { return call_action::fail(); }
call_action handle_attr_remove(call_context&) { return call_action::fail(); }
call_action handle_index_create(call_context&) { return call_action::fail(); }
call_action handle_index_find(call_context&) { return call_action::fail(); }

}  // namespace tyxemu
