// What tests share to drive the stand-in cldapi.dll and read its log, on
// Windows (the layer's test) and on Linux (serve.exe under Wine) alike.

#ifndef PLENDA_PLATFORM_WINDOWS_TESTING_STANDIN_LOG_H_
#define PLENDA_PLATFORM_WINDOWS_TESTING_STANDIN_LOG_H_

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace plenda::testing_support {

// Identities are logged as lower-case hexadecimal bytes.
inline std::string hex(std::string_view bytes) {
  std::string out;
  char digits[3];
  for (unsigned char c : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    out += digits;
  }
  return out;
}

inline std::string whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The calls named `name` in `log` (one JSON object a line), in order.
inline std::vector<rapidjson::Document> standin_calls(const std::string& log, const std::string& name) {
  std::istringstream lines(log);
  std::vector<rapidjson::Document> out;
  for (std::string line; std::getline(lines, line);) {
    rapidjson::Document call;
    call.Parse(line.c_str());
    EXPECT_FALSE(call.HasParseError()) << line;
    if (!call.HasParseError() && name == call["call"].GetString()) out.push_back(std::move(call));
  }
  return out;
}

// Hands `line` to the stand-in through its command folder and waits until
// the callback it starts has returned.
inline void run_standin_command(const std::filesystem::path& folder, int number, const std::string& line) {
  const std::string stem = std::to_string(100000 + number);
  std::ofstream(folder / (stem + ".tmp"), std::ios::binary) << line;
  std::filesystem::rename(folder / (stem + ".tmp"), folder / (stem + ".cmd"));  // whole or not at all
  const std::filesystem::path done = folder / (stem + ".done");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(done) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(whole_file(done), "done") << line;
}

}  // namespace plenda::testing_support

#endif  // PLENDA_PLATFORM_WINDOWS_TESTING_STANDIN_LOG_H_
