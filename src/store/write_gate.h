// A reader/writer lock that lets a waiting writer in before new readers.
//
// The store's own writes (each a group commit that whole batches of
// downloads wait for) hold it exclusively and its digest reads share it.
// With a lock that prefers readers, a stream of overlapping reads would keep
// a commit, and every download waiting for it, out for as long as the reads
// keep coming; here a read waits for at most the write in progress and the
// one already waiting.
//
//   std::unique_lock write(gate);   // around a commit
//   std::shared_lock read(gate);    // around a read of the file
#pragma once

#include <pthread.h>

#include <mutex>          // std::unique_lock
#include <shared_mutex>   // std::shared_lock

namespace store {

class WriteGate {
 public:
  WriteGate() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriteGate() { pthread_rwlock_destroy(&lock_); }
  WriteGate(const WriteGate&) = delete;
  WriteGate& operator=(const WriteGate&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }
  // False while a writer holds the gate or waits for it.
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace store
