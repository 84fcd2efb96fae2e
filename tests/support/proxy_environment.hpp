// Clears the proxy variables of the test process for the length of a test and restores them
// afterwards: the machine's own settings must not route loopback traffic, and a test must not
// leave its environment to the tests that run after it in the same process.
#pragma once

#include <cstdlib>
#include <map>
#include <string>

namespace kestrova::test {

class ProxyEnvironment {
 public:
  ProxyEnvironment() {
    for (const char* name : NAMES) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
  }
  ~ProxyEnvironment() {
    for (const char* name : NAMES) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

  /// Sets one variable until the end of the test.
  void set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

 private:
  static constexpr const char* NAMES[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                          "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::map<std::string, std::string> saved_;
};

}  // namespace kestrova::test
