#pragma once
// Each worker has an epoll instance of its own: the one way the tests find a
// worker from outside, through /proc, in their own process or the server's.
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace jotpane::test_support {

// The descriptors of process `process` ("self", or a process id) that are
// epoll instances, in descriptor order.
inline std::vector<int> epoll_instances(const std::string& process = "self") {
  std::vector<int> found;
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + process + "/fd", ignored)) {
    if (std::filesystem::read_symlink(entry.path(), ignored).string() == "anon_inode:[eventpoll]")
      found.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The one epoll instance of this process that is not in `before`, or -1: that
// of the worker created since.
inline int new_epoll_instance(const std::vector<int>& before) {
  for (int fd : epoll_instances())
    if (std::find(before.begin(), before.end(), fd) == before.end()) return fd;
  return -1;
}

}  // namespace jotpane::test_support
