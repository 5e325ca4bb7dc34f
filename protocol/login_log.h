// The operator's log line for a refused login: USE or VALIDATEUSER that no
// grant matched, or a USE whose file could not be opened. It names the peer's address and the user name (and
// for USE the database name), quoted so that no client can forge a line, and never the password. Safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelm::server {

// Logs that `command` ("USE", "VALIDATEUSER") from connection `connection`
// was refused for `user`, and for `database` when one was named, followed by
// `reason` when it is not empty (written by the server, not the client).
void LogRefusedLogin(std::string_view command, int32_t connection, std::string_view user,
                     std::optional<std::string_view> database = std::nullopt, std::string_view reason = {});

}  // namespace kelm::server
