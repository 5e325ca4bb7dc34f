// A growable byte buffer whose memory is reserved in a share of the memory
// account (services/memory_account.h) before it is allocated and released
// once it is freed, so that the account always covers what the buffer holds.
// It grows only when and as far as its user asks. Its memory comes from
// malloc and grows with realloc, which the C library does for large blocks by
// remapping their pages rather than copying them.
//
// A buffer is used by one thread at a time; its share may serve others too.
#pragma once

#include <cstddef>
#include <string_view>

#include "services/export.h"
#include "services/memory_account.h"

namespace kelm {

class KELM_SERVICES_API AccountedBuffer {
 public:
  // An empty buffer charged to `share`, or to nobody when it is null. The
  // share must outlive the buffer.
  explicit AccountedBuffer(memory_account::Share* share = nullptr) : share_(share) {}
  ~AccountedBuffer() { Truncate(0); }

  // A buffer moved to takes over the memory and the share of the one moved
  // from, which is left empty, still charged to its share.
  AccountedBuffer(AccountedBuffer&& other) noexcept;
  AccountedBuffer& operator=(AccountedBuffer&& other) noexcept;
  AccountedBuffer(const AccountedBuffer&) = delete;
  AccountedBuffer& operator=(const AccountedBuffer&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::string_view view() const { return std::string_view(data_, size_); }
  memory_account::Share* share() const { return share_; }

  // Makes room for `capacity` bytes in all, keeping the bytes held. False
  // when the share refuses the reservation or memory is short; the buffer is
  // then unchanged. A capacity not above the present one changes nothing.
  bool Grow(size_t capacity);

  // Sets how many bytes the buffer holds; bytes it gains this way are not
  // initialised. REQUIRES: size <= capacity().
  void SetSize(size_t size);

  // Keeps the first `size` bytes (at most those held) and gives back the
  // memory beyond them, all of it for 0.
  void Truncate(size_t size);

 private:
  memory_account::Share* share_;
  char* data_ = nullptr;  // from malloc; null while capacity_ is 0
  size_t size_ = 0;
  size_t capacity_ = 0;  // bytes allocated, and reserved in share_
};

}  // namespace kelm
