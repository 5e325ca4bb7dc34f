#include "tests/process_probe.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>

namespace {

// The inodes of the process's sockets, in the order of its descriptors.
std::vector<unsigned long> SocketInodes(pid_t pid) {
  std::vector<std::pair<int, unsigned long>> found;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fdDir.c_str());
  if (dir == nullptr) return {};
  while (const dirent* entry = readdir(dir)) {
    char target[64];
    const std::string link = fdDir + "/" + entry->d_name;
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) {
      found.emplace_back(std::atoi(entry->d_name), inode);
    }
  }
  closedir(dir);
  std::sort(found.begin(), found.end());
  std::vector<unsigned long> inodes;
  for (const auto& [fd, inode] : found) inodes.push_back(inode);
  return inodes;
}

// The local port of every IPv4 TCP socket in the LISTEN state, by inode.
std::unordered_map<unsigned long, uint16_t> ListeningPorts() {
  std::unordered_map<unsigned long, uint16_t> ports;
  for (const TcpSocket& socket : TcpSockets()) {
    if (socket.state == kTcpListening) ports[socket.inode] = socket.localPort;
  }
  return ports;
}

}  // namespace

std::vector<uint16_t> ListeningPortsOf(pid_t pid) {
  const std::unordered_map<unsigned long, uint16_t> listening = ListeningPorts();
  std::vector<uint16_t> ports;
  for (unsigned long inode : SocketInodes(pid)) {
    const auto found = listening.find(inode);
    if (found != listening.end()) ports.push_back(found->second);
  }
  return ports;
}

std::vector<TcpSocket> TcpSockets() {
  std::vector<TcpSocket> sockets;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode)) {
      continue;
    }
    const size_t localColon = local.find(':');
    const size_t remoteColon = remote.find(':');
    const size_t queueColon = queues.find(':');
    if (localColon == std::string::npos || remoteColon == std::string::npos ||
        queueColon == std::string::npos) {
      continue;
    }
    TcpSocket socket;
    socket.localPort = static_cast<uint16_t>(std::stoul(local.substr(localColon + 1), nullptr, 16));
    socket.remotePort = static_cast<uint16_t>(std::stoul(remote.substr(remoteColon + 1), nullptr, 16));
    socket.state = static_cast<int>(std::stoul(state, nullptr, 16));
    socket.unsent = std::stoul(queues.substr(0, queueColon), nullptr, 16);
    socket.unread = std::stoul(queues.substr(queueColon + 1), nullptr, 16);
    socket.inode = inode;
    sockets.push_back(socket);
  }
  return sockets;
}

int ExitStatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}
