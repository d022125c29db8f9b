// The registry: keys holding typed values, with Windows' semantics (key and
// value names compared without regard to case, the default value named "").

#ifndef PLENDA_PLATFORM_REGISTRY_H_
#define PLENDA_PLATFORM_REGISTRY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace plenda {

enum class Hive { kCurrentUser, kLocalMachine };

inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_DWORD = 4;

struct RegValue {
  std::uint32_t type = REG_SZ;
  std::string text;         // REG_SZ
  std::uint32_t dword = 0;  // REG_DWORD
  std::string bytes;        // any other type, as stored

  friend bool operator==(const RegValue&, const RegValue&) = default;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // Creates the key and its missing parents, or opens it when it exists.
  virtual Result<void> create_key(Hive hive, const std::string& path) = 0;
  // Whether the key exists (opening it for reading).
  virtual Result<bool> key_exists(Hive hive, const std::string& path) = 0;
  // The names of the key's subkeys, in a stable order.
  virtual Result<std::vector<std::string>> subkey_names(Hive hive, const std::string& path) = 0;
  // The value, with its type; nothing when the key or the value is absent.
  virtual Result<std::optional<RegValue>> read_value(Hive hive, const std::string& path,
                                                     const std::string& name) = 0;
  // Sets a value of an existing key, replacing any value of that name.
  virtual Result<void> set_value(Hive hive, const std::string& path, const std::string& name,
                                 const RegValue& value) = 0;
  // Deletes the key with everything below it; an absent key is an error.
  virtual Result<void> delete_tree(Hive hive, const std::string& path) = 0;
  virtual Result<void> delete_value(Hive hive, const std::string& path, const std::string& name) = 0;
};

std::unique_ptr<Registry> make_registry();

inline RegValue reg_sz(std::string text) { return {REG_SZ, std::move(text), 0, {}}; }
inline RegValue reg_dword(std::uint32_t value) { return {REG_DWORD, {}, value, {}}; }

}  // namespace plenda

#endif  // PLENDA_PLATFORM_REGISTRY_H_
