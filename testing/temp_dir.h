// A fresh folder for the running test, named after it.

#ifndef PLENDA_TESTING_TEMP_DIR_H_
#define PLENDA_TESTING_TEMP_DIR_H_

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace plenda::testing_support {

// Empty on return; the caller removes it when done.
inline std::filesystem::path fresh_test_dir(const std::string& prefix) {
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  const std::filesystem::path dir =
      std::filesystem::path(testing::TempDir()) / (prefix + "_" + std::to_string(::getpid()) + "_" + test->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace plenda::testing_support

#endif  // PLENDA_TESTING_TEMP_DIR_H_
