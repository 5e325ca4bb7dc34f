/*
 * Judges by access(2) and stat(2) alone whether a path can be written, without opening or creating
 * it, the directory being asked before the file.
 */
#include "engine/file_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kelm::server {

std::string DatabaseDirectory(std::string_view fileName) {
  std::string name(fileName);
  std::replace(name.begin(), name.end(), '\\', '/');
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/a.db" the slash is at 0, and substr(0, 0) would give an empty path instead of the root.
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

std::string WhyReadOnly(const std::string& path) {
  // A missing path gives no reason here; stat then fails too, so the result is empty.
  if (access(path.c_str(), W_OK) != 0 && errno != ENOENT) return std::strerror(errno);
  struct stat status {};
  // Root passes access(2) even on mode 0444, so the write bits are tested as well: 0444 & 0222 is
  // 0.
  if (stat(path.c_str(), &status) == 0 && (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return std::string("its mode ") + mode + " lets nobody write it";
  }
  return std::string();
}

bool ServedReadOnly(std::string_view fileName) {
  // SQLite's names for a database in memory and a temporary one name no file.
  if (fileName.empty() || fileName == ":memory:") return false;
  std::string name(fileName);
  std::replace(name.begin(), name.end(), '\\', '/');
  // SQLite creates its journal beside the database, so an unwritable directory decides even for a
  // writable file.
  if (!WhyReadOnly(DatabaseDirectory(name)).empty()) return true;
  struct stat status {};
  return stat(name.c_str(), &status) == 0 && !WhyReadOnly(name).empty();
}

}  // namespace kelm::server
