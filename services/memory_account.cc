#include "services/memory_account.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>

namespace kelm {

namespace memory_account {

namespace {

// The limit of all shares together, and what they hold. Atomic; no lock: a
// reservation is one compare-and-swap against the limit read just before.
std::atomic<size_t> g_limit{SIZE_MAX};
std::atomic<size_t> g_held{0};

// Adds `bytes` to `counter` unless the sum would pass `limit`.
bool AddWithin(std::atomic<size_t>& counter, size_t bytes, size_t limit) {
  size_t now = counter.load();
  do {
    if (bytes > limit || now > limit - bytes) return false;
  } while (!counter.compare_exchange_weak(now, now + bytes));
  return true;
}

// The whole content of a small file; nothing when it cannot be opened.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

void SetLimit(size_t bytes) { g_limit.store(bytes); }

size_t Limit() { return g_limit.load(); }

size_t ShareLimit() { return Limit() / 4; }

size_t UserPart() { return Limit() / 8; }

size_t KeptFree() { return Limit() / 4; }

size_t Grain() {
  constexpr size_t kLargestGrain = 64 * 1024;
  constexpr size_t kSmallestGrain = 4 * 1024;
  const size_t limit = Limit();
  if (limit == SIZE_MAX) return 0;
  const size_t grain = std::min(limit / 4096, kLargestGrain);
  return grain < kSmallestGrain ? 0 : grain;
}

size_t Held() { return g_held.load(); }

Share::~Share() { GiveBack(taken_.load()); }

void Share::BindUser(User* user) {
  if (!user || user_.load()) return;
  user_.store(user);
  user->held_.fetch_add(taken_.load());
}

bool Share::Reserve(size_t bytes) {
  const size_t limit = Limit();
  if (!AddWithin(held_, bytes, limit / 4)) return false;
  const size_t held = held_.load();
  const size_t taken = taken_.load();
  if (held > taken) {
    // Another thread of the share may take for the same bytes at once: the
    // share then holds a grain or two more, which Trim gives back.
    const size_t grain = Grain();
    size_t wanted = held - taken;
    if (grain > 0) wanted = (wanted + grain - 1) / grain * grain;
    if (!Take(wanted, limit)) {
      held_.fetch_sub(bytes);
      return false;
    }
    taken_.fetch_add(wanted);
  }
  return true;
}

void Share::Release(size_t bytes) {
  held_.fetch_sub(bytes);
  Trim();
}

bool Share::Take(size_t bytes, size_t limit) {
  if (!AddWithin(g_held, bytes, limit)) return false;
  User* user = user_.load();
  if (!user) return true;
  const size_t userHeld = user->held_.fetch_add(bytes) + bytes;
  const size_t all = g_held.load();
  if (userHeld > limit / 8 && (all > limit || limit - all < limit / 4)) {
    user->held_.fetch_sub(bytes);
    g_held.fetch_sub(bytes);
    return false;
  }
  return true;
}

void Share::GiveBack(size_t bytes) {
  if (bytes == 0) return;
  g_held.fetch_sub(bytes);
  if (User* user = user_.load()) user->held_.fetch_sub(bytes);
}

void Share::Trim() {
  const size_t grain = Grain();
  size_t taken = taken_.load();
  const size_t held = held_.load();
  if (taken <= held + 2 * grain) return;
  const size_t keep = held + grain;
  // A reservation racing with this one takes again what it finds missing.
  if (taken_.compare_exchange_strong(taken, keep)) GiveBack(taken - keep);
}

void Share::Unref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

std::shared_ptr<Share> NewShare() {
  return std::shared_ptr<Share>(new Share, [](Share* share) { share->Unref(); });
}

std::optional<size_t> CgroupMemoryMax(std::string_view cgroupList, const std::string& root) {
  // The v2 line is "0::/path"; the lines of v1 hierarchies name controllers
  // between the colons.
  constexpr std::string_view kUnified = "0::";
  std::string_view path;
  bool found = false;
  while (!cgroupList.empty()) {
    const size_t end = cgroupList.find('\n');
    const std::string_view line = cgroupList.substr(0, end);
    cgroupList = end == std::string_view::npos ? std::string_view() : cgroupList.substr(end + 1);
    if (line.substr(0, kUnified.size()) == kUnified) {
      path = line.substr(kUnified.size());
      found = true;
      break;
    }
  }
  if (!found || path.empty() || path.front() != '/') return std::nullopt;
  std::string file = root;
  file.append(path);
  if (file.back() != '/') file.push_back('/');
  file.append("memory.max");
  const std::optional<std::string> text = ReadSmallFile(file);
  if (!text) return std::nullopt;
  size_t bytes = 0;
  const char* end = text->data() + text->size();
  const auto [next, error] = std::from_chars(text->data(), end, bytes);
  // "max", or anything else that is not a number of bytes, sets no limit.
  if (error != std::errc() || next == text->data()) return std::nullopt;
  return bytes;
}

size_t DefaultLimit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  size_t usable =
      pages > 0 && pageSize > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(pageSize) : SIZE_MAX;
  if (const std::optional<std::string> list = ReadSmallFile("/proc/self/cgroup")) {
    if (const std::optional<size_t> cgroup = CgroupMemoryMax(*list, "/sys/fs/cgroup")) {
      usable = std::min(usable, *cgroup);
    }
  }
  return usable / 2;
}

}  // namespace memory_account

}  // namespace kelm
