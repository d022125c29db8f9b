// Environment variables changed for one test and restored after it.

#ifndef PLENDA_TESTING_SCOPED_ENV_H_
#define PLENDA_TESTING_SCOPED_ENV_H_

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "base/utf8.h"
#include "platform/env.h"
#endif

namespace plenda::testing_support {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // A null value unsets the variable.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) set(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    // Restored in reverse, so a variable set twice gets its first value back.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

  void set(const std::string& name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, current(name));
    apply(name, value);
  }

 private:
#ifdef _WIN32
  // The process environment is UTF-16 on Windows; values are UTF-8 here.
  static std::optional<std::string> current(const std::string& name) { return env_text(name.c_str()); }
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    const std::u16string wide_name = utf8_to_utf16(name);
    const std::u16string wide_value = value ? utf8_to_utf16(*value) : u"";
    SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(wide_name.c_str()),
                            value ? reinterpret_cast<const wchar_t*>(wide_value.c_str()) : nullptr);
  }
#else
  static std::optional<std::string> current(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    return old ? std::optional<std::string>(old) : std::nullopt;
  }
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
#endif

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace plenda::testing_support

#endif  // PLENDA_TESTING_SCOPED_ENV_H_
