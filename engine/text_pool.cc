#include "engine/text_pool.h"

#include <algorithm>

namespace kelm::server {

namespace {
constexpr size_t kMostThreads = 8;
}  // namespace

TextPool::TextPool(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { Run(); });
    } catch (...) {
      break;  // the pool serves with the threads it has
    }
  }
}

TextPool::~TextPool() {
  {
    MutexLock hold(lock_);
    stopping_ = true;
    tasks_.clear();
  }
  queued_.SignalAll();
  for (std::thread& thread : threads_) thread.join();
}

size_t TextPool::MachineThreads() {
  const size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores > 1 ? cores - 1 : 1, 1, kMostThreads);
}

void TextPool::Post(const void* owner, std::function<void()> task) {
  {
    MutexLock hold(lock_);
    tasks_.push_back(Task{owner, std::move(task)});
  }
  queued_.Signal();
}

void TextPool::Cancel(const void* owner) {
  MutexLock hold(lock_);
  std::erase_if(tasks_, [owner](const Task& task) { return task.owner == owner; });
  while (std::find(running_.begin(), running_.end(), owner) != running_.end()) finished_.Wait(lock_);
}

void TextPool::Run() {
  lock_.Lock();
  for (;;) {
    while (tasks_.empty() && !stopping_) queued_.Wait(lock_);
    if (stopping_) break;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    running_.push_back(task.owner);
    lock_.Unlock();
    task.run();
    task.run = nullptr;  // what the task holds goes before its owner may be freed
    lock_.Lock();
    running_.erase(std::find(running_.begin(), running_.end(), task.owner));
    finished_.SignalAll();
  }
  lock_.Unlock();
}

}  // namespace kelm::server
