/*
 * Keeps each registry hive as one text file in the .reg export format and serves the Registry
 * interface from it. Every FileRegistry call goes through with_hive, which takes a shared or
 * exclusive flock on a side ".lock" file, parses the whole hive into a RegNode tree with
 * parse_hive, and lets the call's body read or change that tree. For writes it then formats the
 * tree with format_hive into a temporary file, fsyncs it and renames it over the hive. Keys and
 * values are found by their lower-cased name, while each keeps the spelling it was first given.
 */
#include "platform/linux/registry_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/linux/elevation_linux.h"
#include "platform/user_dirs.h"

namespace plenda::linux_platform {

namespace {

// The required first line of every hive: parse_hive refuses any other first line, and format_hive
// writes it followed by one empty line.
constexpr const char* kHeader = "Windows Registry Editor Version 5.00";

// Folds only ASCII A to Z. Other bytes, UTF-8 included, are kept as they are, so names that differ
// only in non-ASCII case stay distinct.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits on backslashes and drops empty parts, so "\A\\B\" gives {"A", "B"} and an empty path
// gives none, which find takes as the root itself. The loop runs while start <= size so that the
// last part is taken: for "A\B", end is 1 and then 3, and start reaches 4.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('\\', start), path.size());
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Every hive other than the current user's is named as the machine root.
const char* root_name(Hive hive) {
  return hive == Hive::kCurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

// Escapes only backslash, quote, newline and carriage return, so each value stays on one line;
// unquote undoes exactly these. For example, C:\Windows becomes "C:\\Windows".
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Comma-separated lowercase pairs: bytes 00 FF 10 give "00,ff,10", and no bytes give an empty
// text. Four chars hold ",xx" and its terminator.
std::string hex_bytes(const std::string& bytes) {
  std::string out;
  char byte[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : ",%02x", static_cast<unsigned char>(bytes[i]));
    out += byte;
  }
  return out;
}

// Writes the key line, then its values and then its children, each in the maps' lower-cased order,
// with a blank line after the values. An empty name is written as @. Types other than string and
// dword are written as hex(type), so a binary value comes out as hex(3): rather than hex:, which
// parse_value reads back the same.
void format_node(const RegNode& node, const std::string& path, std::string& out) {
  out += "[" + path + "]\n";
  for (const auto& [key, entry] : node.values) {
    const auto& [name, value] = entry;
    out += name.empty() ? "@" : quote(name);
    out += '=';
    char text[32];
    if (value.type == REG_SZ) {
      out += quote(value.text);
    } else if (value.type == REG_DWORD) {
      // Always eight digits, e.g. 35 gives dword:00000023; parse_value accepts no other length.
      std::snprintf(text, sizeof text, "dword:%08x", value.dword);
      out += text;
    } else {
      std::snprintf(text, sizeof text, "hex(%x):", value.type);
      out += text + hex_bytes(value.bytes);
    }
    out += '\n';
  }
  out += '\n';
  for (const auto& [key, child] : node.children) format_node(child, path + "\\" + child.name, out);
}

// Reads a quoted string at `i`; false when the text is not one.
bool unquote(std::string_view s, std::size_t& i, std::string& out) {
  // On success, `i` is left just past the closing quote. An escape other than n or r yields the
  // escaped character itself, and text that ends inside the string or right after a backslash is
  // refused.
  if (i >= s.size() || s[i] != '"') return false;
  for (++i; i < s.size(); ++i) {
    if (s[i] == '"') {
      ++i;
      return true;
    }
    if (s[i] == '\\') {
      if (++i >= s.size()) return false;
      out += s[i] == 'n' ? '\n' : s[i] == 'r' ? '\r' : s[i];
    } else {
      out += s[i];
    }
  }
  return false;
}

// Accepts only two-digit pairs joined by single commas, with no trailing comma; an empty text is
// zero bytes.
bool parse_hex_bytes(std::string_view s, std::string& out) {
  while (!s.empty()) {
    if (s.size() < 2) return false;
    unsigned value = 0;
    if (std::sscanf(std::string(s.substr(0, 2)).c_str(), "%2x", &value) != 1) return false;
    out += static_cast<char>(value);
    s.remove_prefix(2);
    if (!s.empty()) {
      if (s.front() != ',') return false;
      s.remove_prefix(1);
    }
  }
  return true;
}

// Chosen by prefix: a quoted string, "dword:" with exactly eight hex digits (14 chars in all, so
// "dword:12" is refused), "hex:" for type 3, or "hex(N):" with N read in hex.
bool parse_value(std::string_view s, RegValue& value) {
  if (s.rfind("\"", 0) == 0) {
    std::size_t i = 0;
    value.type = REG_SZ;
    // Text after the closing quote makes the value unreadable.
    return unquote(s, i, value.text) && i == s.size();
  }
  if (s.rfind("dword:", 0) == 0 && s.size() == 14) {
    value.type = REG_DWORD;
    char* end = nullptr;
    const std::string digits(s.substr(6));
    value.dword = static_cast<std::uint32_t>(std::strtoul(digits.c_str(), &end, 16));
    return end == digits.c_str() + digits.size();
  }
  std::size_t colon = s.find(':');
  if (s.rfind("hex:", 0) == 0) {
    value.type = 3;  // REG_BINARY
  } else if (s.rfind("hex(", 0) == 0 && colon != std::string_view::npos && s[colon - 1] == ')') {
    // The type lies between "hex(" and ")": for "hex(b):" the colon is at 6, so substr(4, 1) is
    // "b", giving type 11.
    value.type = static_cast<std::uint32_t>(std::strtoul(std::string(s.substr(4, colon - 5)).c_str(), nullptr, 16));
  } else {
    return false;
  }
  return parse_hex_bytes(s.substr(colon + 1), value.bytes);
}

// Runs `body` on the hive under its lock; with `write`, stores the result.
Result<void> with_hive(Hive hive, bool write, const std::function<Result<void>(RegNode&)>& body) {
  // The machine hive is root's, also for a command that acts for a user.
  std::optional<MachineRights> rights;
  if (hive == Hive::kLocalMachine) rights.emplace();
  const std::string file = hive_file(hive);
  const std::filesystem::path dir = std::filesystem::path(file).parent_path();
  // Only writes create the directory, so reading a hive that was never written leaves nothing
  // behind.
  if (write) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return fail(os_error(error.value()));
  }
  // The lock is a separate file because the hive itself is replaced by rename; a lock on it would
  // stay on the old inode. Readers open it read-only and never create it.
  const int lock = ::open((file + ".lock").c_str(), (write ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC, 0644);
  // A reader that finds no lock file goes on without a lock.
  if (lock < 0 && (write || errno != ENOENT)) return fail(last_os_error());
  if (lock >= 0 && ::flock(lock, write ? LOCK_EX : LOCK_SH) != 0) {
    Error error = last_os_error();
    ::close(lock);
    return fail(std::move(error));
  }
  // Every return after this point passes through here, so the lock descriptor is always closed.
  auto finish = [&](Result<void> result) {
    if (lock >= 0) ::close(lock);  // releases the lock
    return result;
  };
  // A missing file is an empty hive; a damaged one is an error, and is
  // never overwritten.
  RegNode root;
  struct stat st;
  if (::stat(file.c_str(), &st) == 0) {
    auto text = read_whole_file(file);
    if (!text) return finish(fail(std::move(text.error())));
    auto parsed = parse_hive(*text, root_name(hive), file);
    if (!parsed) return finish(fail(std::move(parsed.error())));
    root = std::move(*parsed);
  } else if (errno != ENOENT) {
    return finish(fail(last_os_error()));
  }
  // A failed body or a read-only call stops here, so the hive file is left exactly as it was.
  if (auto done = body(root); !done || !write) return finish(std::move(done));

  // The temporary sits beside the hive, in the same directory, so the rename replaces the hive in
  // one step.
  const std::string temporary = file + ".tmp" + std::to_string(::getpid());
  const std::string content = format_hive(root, root_name(hive));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return finish(fail(last_os_error()));
  // A short write or a failed fsync counts as not written. The fsync comes before the rename, so
  // the hive is never replaced by content that is not yet on disk.
  const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                       ::fsync(fd) == 0;
  // errno is taken before close can change it. If only the rename fails, the next lines take the
  // rename's errno instead.
  Error error = last_os_error();
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
    if (written) error = last_os_error();
    ::unlink(temporary.c_str());
    return finish(fail(std::move(error)));
  }
  return finish({});
}

// The node at `path`; nothing when absent. With `create`, made as needed.
RegNode* find(RegNode& root, const std::string& path, bool create) {
  RegNode* node = &root;
  for (const std::string& part : split_path(path)) {
    auto it = node->children.find(lower(part));
    if (it == node->children.end()) {
      if (!create) return nullptr;
      // A new node keeps the part as spelled here; an existing node keeps its first spelling, so
      // "software\CLASSES" reuses "Software\Classes".
      it = node->children.emplace(lower(part), RegNode{part, {}, {}}).first;
    }
    node = &it->second;
  }
  return node;
}

// Its message reads "No such file or directory (os error 2)".
Error not_found() { return os_error(ENOENT); }

// Each method is a single with_hive call, so it sees and changes a whole hive under one lock;
// reads pass write = false.
class FileRegistry final : public Registry {
 public:
  // Also creates every missing ancestor, and succeeds for a key that already exists.
  Result<void> create_key(Hive hive, const std::string& path) override {
    return with_hive(hive, true, [&](RegNode& root) -> Result<void> {
      find(root, path, true);
      return {};
    });
  }

  Result<bool> key_exists(Hive hive, const std::string& path) override {
    bool exists = false;
    auto done = with_hive(hive, false, [&](RegNode& root) -> Result<void> {
      exists = find(root, path, false) != nullptr;
      return {};
    });
    if (!done) return fail(std::move(done.error()));
    return exists;
  }

  // Names come in lower-cased order but with their stored spelling; a missing key is ENOENT.
  Result<std::vector<std::string>> subkey_names(Hive hive, const std::string& path) override {
    std::vector<std::string> names;
    auto done = with_hive(hive, false, [&](RegNode& root) -> Result<void> {
      RegNode* node = find(root, path, false);
      if (node == nullptr) return fail(not_found());
      for (const auto& [key, child] : node->children) names.push_back(child.name);
      return {};
    });
    if (!done) return fail(std::move(done.error()));
    return names;
  }

  // A missing key and a missing value both give nullopt, not an error.
  Result<std::optional<RegValue>> read_value(Hive hive, const std::string& path, const std::string& name) override {
    std::optional<RegValue> value;
    auto done = with_hive(hive, false, [&](RegNode& root) -> Result<void> {
      RegNode* node = find(root, path, false);
      if (node == nullptr) return {};
      auto it = node->values.find(lower(name));
      if (it != node->values.end()) value = it->second.second;
      return {};
    });
    if (!done) return fail(std::move(done.error()));
    return value;
  }

  // The key must already exist; otherwise the result is ENOENT and nothing is written.
  Result<void> set_value(Hive hive, const std::string& path, const std::string& name, const RegValue& value) override {
    return with_hive(hive, true, [&](RegNode& root) -> Result<void> {
      RegNode* node = find(root, path, false);
      if (node == nullptr) return fail(not_found());
      // A value set again keeps the spelling of its name, as in Windows.
      auto [it, added] = node->values.try_emplace(lower(name), name, value);
      if (!added) it->second.second = value;
      return {};
    });
  }

  // Erasing the child's map entry drops its whole subtree. An empty path, the root itself, is
  // refused as not found.
  Result<void> delete_tree(Hive hive, const std::string& path) override {
    return with_hive(hive, true, [&](RegNode& root) -> Result<void> {
      auto parts = split_path(path);
      if (parts.empty()) return fail(not_found());
      const std::string last = lower(parts.back());
      parts.pop_back();
      RegNode* parent = &root;
      for (const auto& part : parts) {
        auto it = parent->children.find(lower(part));
        if (it == parent->children.end()) return fail(not_found());
        parent = &it->second;
      }
      if (parent->children.erase(last) == 0) return fail(not_found());
      return {};
    });
  }

  Result<void> delete_value(Hive hive, const std::string& path, const std::string& name) override {
    return with_hive(hive, true, [&](RegNode& root) -> Result<void> {
      RegNode* node = find(root, path, false);
      if (node == nullptr || node->values.erase(lower(name)) == 0) return fail(not_found());
      return {};
    });
  }
};

}  // namespace

std::string format_hive(const RegNode& hive, const std::string& root) {
  std::string out = std::string(kHeader) + "\n\n";
  format_node(hive, root, out);
  return out;
}

// Lines split on \n with any trailing \r removed, so CRLF files read the same. Each key line must
// lie under `root`, and its remainder is created through find. A value line needs a key before it,
// and a later value whose name matches in lower case replaces the earlier one, spelling included.
Result<RegNode> parse_hive(const std::string& text, const std::string& root, const std::string& file) {
  RegNode hive;
  RegNode* current = nullptr;
  std::size_t line_number = 0;
  std::size_t start = 0;
  auto damaged = [&](const std::string& why) {
    return fail("registre endommagé: " + file + ", ligne " + std::to_string(line_number) + ": " + why);
  };
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line_number == 1) {
      if (line != kHeader) return damaged("en-tête inattendu");
      continue;
    }
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.back() != ']') return damaged("clé mal fermée");
      const std::string path(line.substr(1, line.size() - 2));
      if (path != root && path.rfind(root + "\\", 0) != 0) return damaged("clé hors de " + root);
      // The min covers a line naming the root alone: substr(size) is empty, which find maps to the
      // root node.
      current = find(hive, path.substr(std::min(path.size(), root.size() + 1)), true);
      continue;
    }
    if (current == nullptr) return damaged("valeur hors de toute clé");
    std::string name;
    std::size_t i = 0;
    if (line.front() == '@') {
      i = 1;
    } else if (!unquote(line, i, name)) {
      return damaged("nom de valeur illisible");
    }
    if (i >= line.size() || line[i] != '=') return damaged("« = » attendu");
    RegValue value;
    if (!parse_value(line.substr(i + 1), value)) return damaged("donnée illisible");
    current->values[lower(name)] = {name, value};
  }
  if (text.empty()) return damaged("fichier vide");
  return hive;
}

// An empty PLENDA_SYSTEM_DIR is treated as unset.
std::string hive_file(Hive hive) {
  if (hive == Hive::kCurrentUser) {
    return user_config_dir() + "/plenda/registry/HKCU.reg";
  }
  std::string system = env_text("PLENDA_SYSTEM_DIR").value_or("");
  if (system.empty()) system = "/var/lib/plenda";
  return system + "/registry/HKLM.reg";
}

}  // namespace plenda::linux_platform

namespace plenda {
std::unique_ptr<Registry> make_registry() { return std::make_unique<linux_platform::FileRegistry>(); }
}  // namespace plenda
