// The running server as the kernel sees it: once it serves, every one of its
// threads may gain no privileges and runs under a seccomp filter.
#include <dirent.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace jotpane::test {
namespace {

// The fields of a /proc status file, by name, values without the tab.
std::map<std::string, std::string> status_fields(const std::string& path) {
  std::map<std::string, std::string> fields;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto value = line.find_first_not_of(" \t", colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

std::vector<std::string> thread_ids(pid_t pid) {
  std::vector<std::string> ids;
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return ids;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ids.emplace_back(entry->d_name);
  ::closedir(dir);
  return ids;
}

TEST(Confinement, EveryThreadOfTheServingProcessIsConfined) {
  if (!JOTPANE_CONFINE) GTEST_SKIP() << "this build does not confine itself";
  Server server = start_server();
  // Served a page first, so that whatever serving sets up has been set up.
  EXPECT_EQ(exchange(server.port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n").status, 200);

  const auto process = status_fields("/proc/" + std::to_string(server.process.pid()) + "/status");
  if (process.count("Seccomp") == 0) GTEST_SKIP() << "this kernel has no seccomp";
  EXPECT_EQ(process.at("NoNewPrivs"), "1");
  EXPECT_EQ(process.at("Seccomp"), "2");  // a filter

  // The main thread and a worker per core at least.
  const std::vector<std::string> threads = thread_ids(server.process.pid());
  EXPECT_GE(threads.size(), 2U);
  for (const std::string& id : threads) {
    SCOPED_TRACE("thread " + id);
    const auto thread =
        status_fields("/proc/" + std::to_string(server.process.pid()) + "/task/" + id + "/status");
    EXPECT_EQ(thread.at("NoNewPrivs"), "1");
    EXPECT_EQ(thread.at("Seccomp"), "2");
  }
  EXPECT_TRUE(server.process.running());
}

}  // namespace
}  // namespace jotpane::test
