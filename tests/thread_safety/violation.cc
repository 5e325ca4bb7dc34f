// Code that breaks the lock annotations the server uses, one fault per line
// marked EXPECT-FINDING. check.sh requires clang's analysis to report exactly
// those lines: proof that the annotations are not compiled away and that the
// analysis is on. Never built.
#include "platform/mutex.h"

using namespace kelm;

namespace {

Mutex g_lock;
int g_counter KELM_GUARDED_BY(g_lock) = 0;
int* g_table KELM_PT_GUARDED_BY(g_lock) = nullptr;

void Bump() KELM_REQUIRES(g_lock) { ++g_counter; }
void TakesTheLock() KELM_EXCLUDES(g_lock) { MutexLock hold(g_lock); }

class Account {
 public:
  void Add(int amount) {
    balance_ += amount;  // EXPECT-FINDING
  }
  int Read() {
    MutexLock hold(lock_);
    return balance_;
  }

 private:
  Mutex lock_;
  int balance_ KELM_GUARDED_BY(lock_) = 0;
};

void Faults(CondVar& ready) {
  g_counter = 1;         // EXPECT-FINDING
  int seen = g_counter;  // EXPECT-FINDING
  (void)seen;
  *g_table = 2;        // EXPECT-FINDING
  Bump();              // EXPECT-FINDING
  ready.Wait(g_lock);  // EXPECT-FINDING
  {
    MutexLock hold(g_lock);
    TakesTheLock();  // EXPECT-FINDING
  }
  g_lock.Lock();
}  // EXPECT-FINDING

void Clean(CondVar& ready) {
  MutexLock hold(g_lock);
  Bump();
  ready.Wait(g_lock);
  *g_table = g_counter;
}

}  // namespace

int main() {
  CondVar ready;
  Faults(ready);
  Clean(ready);
  Account account;
  account.Add(1);
  return account.Read();
}
