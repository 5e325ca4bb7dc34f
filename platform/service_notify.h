// Tells the service manager (systemd) how the server is doing, over the
// datagram socket that the environment variable NOTIFY_SOCKET names: the
// sd_notify protocol, one datagram of "NAME=VALUE" lines per state change,
// such as "READY=1" once the server serves and "STOPPING=1" when it begins to
// shut down. A name that starts with "@" is in the abstract namespace.
//
// Safe from any thread.
#pragma once

#include <string_view>

namespace kelm {

// Sends `state` when NOTIFY_SOCKET is set. True when it was sent; false when
// the variable is unset or empty, names no usable socket, or the send failed
// (the server runs on either way).
bool NotifyServiceManager(std::string_view state);

}  // namespace kelm
