#pragma once
// Makes this test process unable to start threads, as a system out of threads or memory is:
// while a RefuseThreads lives, every pthread_create (so every std::thread, QThread and pool
// worker) fails with EAGAIN. Linking this file puts a pthread_create of its own in front of the
// system's; outside a RefuseThreads it hands every call on unchanged.
namespace testsupport {

class RefuseThreads {
 public:
  RefuseThreads();
  ~RefuseThreads();
  RefuseThreads(const RefuseThreads&) = delete;
  RefuseThreads& operator=(const RefuseThreads&) = delete;
  // How many thread starts were refused so far in this process.
  static int refusedCount();
};

}  // namespace testsupport
