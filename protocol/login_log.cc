#include "protocol/login_log.h"

#include <string>

#include "platform/log.h"
#include "platform/sockets.h"

namespace kelm::server {

void LogRefusedLogin(std::string_view command, int32_t connection, std::string_view user,
                     std::optional<std::string_view> database, std::string_view reason) {
  std::string line = "Refused ";
  line.append(command).append(" from ").append(SocketPeerText(connection));
  line.append(", user ").append(LogQuoted(user));
  if (database) line.append(", database ").append(LogQuoted(*database));
  if (!reason.empty()) line.append(": ").append(reason);
  LogWrite(LogLevel::kWarning, line);
}

}  // namespace kelm::server
