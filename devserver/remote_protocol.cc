/*
 * Turns word lists into hex-encoded lines and back, and a Fault into a fixed run of words and
 * back, for both ends of the control connection. Each byte of a word becomes two lower-case hex
 * digits, words are joined by single spaces, and an empty word is written as "-" so it keeps its
 * place. append_fault and read_fault must write and read the fields in the same order; optional
 * fields travel as a presence word and a value word.
 */
#include "devserver/remote_protocol.h"

#include <cstdlib>

namespace plenda::devserver::remote {

namespace {

constexpr const char* kHex = "0123456789abcdef";

// Lower-case only, matching kHex; upper-case digits make decode_line fail.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An optional value as a presence word and the value.
void append_optional(Words& words, const std::optional<std::string>& value) {
  words.push_back(value ? "1" : "0");
  words.push_back(value.value_or(""));
}

// Reads the presence word at `at` and the value after it, moving `at` past both whatever the
// presence.
std::optional<std::string> read_optional(const Words& words, std::size_t& at) {
  const bool present = words[at] == "1";
  at += 2;
  return present ? std::optional<std::string>(words[at - 1]) : std::nullopt;
}

std::optional<std::string> number_text(const auto& value) {
  return value ? std::optional<std::string>(std::to_string(*value)) : std::nullopt;
}

constexpr std::size_t kFaultWords = 13;

}  // namespace

std::string encode_line(const Words& words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += ' ';
    // For example {"ok", ""} encodes as "6f6b -\n".
    if (word.empty()) line += '-';  // an empty word still takes a place
    for (unsigned char c : word) {
      line += kHex[c >> 4];
      line += kHex[c & 15];
    }
  }
  return line + "\n";
}

std::optional<Words> decode_line(std::string_view line) {
  Words words;
  std::size_t start = 0;
  // An empty line decodes to no words; after the last word, start passes the end and the loop
  // stops.
  while (start <= line.size() && !line.empty()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view word = line.substr(start, end - start);
    std::string& out = words.emplace_back();
    if (word != "-") {
      // Odd length means a split byte, so the whole line is rejected.
      if (word.size() % 2 != 0) return std::nullopt;
      for (std::size_t i = 0; i < word.size(); i += 2) {
        const int high = hex_value(word[i]), low = hex_value(word[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
      }
    }
    start = end + 1;
  }
  return words;
}

void append_fault(Words& words, const Fault& fault) {
  words.push_back(std::to_string(fault.status));
  words.push_back(std::to_string(fault.delay.count()));
  append_optional(words, fault.body);
  append_optional(words, fault.has_more);
  append_optional(words, number_text(fault.cut_after));
  append_optional(words, number_text(fault.announce));
  words.push_back(fault.redirect_to);
  append_optional(words, number_text(fault.page));
  words.push_back(std::to_string(fault.times));
}

std::optional<Fault> read_fault(const Words& words, std::size_t& at) {
  // Too few words leave the fault unread rather than indexing past the end.
  if (words.size() < at + kFaultWords) return std::nullopt;
  Fault fault;
  fault.status = std::atoi(words[at++].c_str());
  fault.delay = std::chrono::milliseconds(std::atoll(words[at++].c_str()));
  fault.body = read_optional(words, at);
  fault.has_more = read_optional(words, at);
  if (auto cut = read_optional(words, at)) fault.cut_after = std::strtoull(cut->c_str(), nullptr, 10);
  if (auto announce = read_optional(words, at)) fault.announce = std::strtoull(announce->c_str(), nullptr, 10);
  fault.redirect_to = words[at++];
  // The page is parsed as unsigned long and narrowed to the 32 bits of Fault::page.
  if (auto page = read_optional(words, at)) fault.page = static_cast<std::uint32_t>(std::strtoul(page->c_str(), nullptr, 10));
  fault.times = std::atoi(words[at++].c_str());
  return fault;
}

}  // namespace plenda::devserver::remote
