// One running copy per registry file.
#pragma once

#include <string>

namespace brantlow::platform {

class SingleInstance {
 public:
  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock that belongs to `registryFile`. When another copy holds
  // it, asks that copy to come to the front and returns false.
  bool acquire(const std::string& registryFile);
  // Readable when another copy has asked this one to come to the front.
  int requestFd() const { return listenFd_; }
  // Takes one such request; true when it was one.
  bool takeRequest();

 private:
  int lockFd_ = -1;
  int listenFd_ = -1;
  std::string socketPath_;
};

}  // namespace brantlow::platform
