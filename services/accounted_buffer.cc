#include "services/accounted_buffer.h"

#include <cassert>
#include <cstdlib>
#include <utility>

namespace kelm {

AccountedBuffer::AccountedBuffer(AccountedBuffer&& other) noexcept
    : share_(other.share_),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

AccountedBuffer& AccountedBuffer::operator=(AccountedBuffer&& other) noexcept {
  if (this != &other) {
    Truncate(0);
    share_ = other.share_;
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

bool AccountedBuffer::Grow(size_t capacity) {
  if (capacity <= capacity_) return true;
  const size_t more = capacity - capacity_;
  if (share_ && !share_->Reserve(more)) return false;
  void* moved = std::realloc(data_, capacity);
  if (!moved) {
    if (share_) share_->Release(more);
    return false;
  }
  data_ = static_cast<char*>(moved);
  capacity_ = capacity;
  return true;
}

void AccountedBuffer::SetSize(size_t size) {
  assert(size <= capacity_);
  size_ = size;
}

void AccountedBuffer::Truncate(size_t size) {
  if (size >= capacity_) return;
  if (size == 0) {
    std::free(data_);
    data_ = nullptr;
  } else if (void* kept = std::realloc(data_, size)) {
    data_ = static_cast<char*>(kept);
  } else {
    // The block could not be cut down: it stays whole and stays reserved.
    if (size_ > size) size_ = size;
    return;
  }
  if (share_) share_->Release(capacity_ - size);
  capacity_ = size;
  if (size_ > size) size_ = size;
}

}  // namespace kelm
