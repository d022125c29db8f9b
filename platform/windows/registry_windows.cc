// The registry store over the Win32 registry itself.

// Before <windows.h>: its REG_SZ and REG_DWORD macros stand for the same
// values as the constants this header declares.
#include "platform/registry.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/windows/wide.h"

namespace plenda {

namespace {

// Any hive other than kCurrentUser maps to HKEY_LOCAL_MACHINE.
HKEY root_of(Hive hive) { return hive == Hive::kCurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// The registry functions return their error instead of setting the last error.
Error registry_error(LSTATUS status) { return os_error(static_cast<int>(status)); }

// An open key, closed when it goes out of scope; a failed close is ignored.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY get() const { return key_; }
  // Hands the handle's address to a Reg*Ex out-parameter; every use here is on a fresh Key, so no
  // open handle is overwritten.
  HKEY* out() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

// The status is returned as is, so callers can tell absence apart from other failures; the path is
// relative to the hive root.
LSTATUS open_key(Hive hive, const std::string& path, REGSAM access, Key& key) {
  return RegOpenKeyExW(root_of(hive), windows::to_wide(path).c_str(), 0, access, key.out());
}

// Either code counts as "no such key or value", which callers turn into false or an empty result
// rather than an error.
bool absent(LSTATUS status) { return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND; }

// A REG_SZ as stored: UTF-16LE with its terminating NUL (or without, when
// another program left it so).
std::string text_of(const std::vector<BYTE>& data) {
  // The byte count is floored to whole UTF-16 units, so a 7-byte value gives 3 characters and its
  // last byte is dropped.
  std::wstring text(data.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  // Every trailing NUL has been stripped, so text stored with one NUL, several or none reads back
  // the same.
  return windows::from_wide_lossy(text);
}

// Each method opens its own Key and closes it on return, so instances hold no state between calls.
class Win32Registry final : public Registry {
 public:
  Result<void> create_key(Hive hive, const std::string& path) override {
    Key key;
    // RegCreateKeyExW also opens an existing key and creates any missing keys along the path; the
    // key is closed at once, since only its creation matters.
    const LSTATUS status = RegCreateKeyExW(root_of(hive), windows::to_wide(path).c_str(), 0, nullptr,
                                           REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
    if (status != ERROR_SUCCESS) return fail(registry_error(status));
    return {};
  }

  Result<bool> key_exists(Hive hive, const std::string& path) override {
    Key key;
    const LSTATUS status = open_key(hive, path, KEY_READ, key);
    // A missing key is an answer, false; other failures, such as denied access, stay errors.
    if (absent(status)) return false;
    if (status != ERROR_SUCCESS) return fail(registry_error(status));
    return true;
  }

  Result<std::vector<std::string>> subkey_names(Hive hive, const std::string& path) override {
    Key key;
    // Unlike key_exists, a missing key is an error here.
    if (const LSTATUS status = open_key(hive, path, KEY_READ, key); status != ERROR_SUCCESS) {
      return fail(registry_error(status));
    }
    std::vector<std::string> names;
    for (DWORD index = 0;; ++index) {
      wchar_t name[2048];
      // On input, room in characters; on success it holds the name's length without its NUL. Key
      // names are well under 2048 characters.
      DWORD length = 2048;
      const LSTATUS status = RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) break;
      // The index still advances, so the names after it are listed.
      if (status != ERROR_SUCCESS) continue;  // a name that cannot be read is skipped
      names.push_back(windows::from_wide_lossy(std::wstring_view(name, length)));
    }
    return names;
  }

  Result<std::optional<RegValue>> read_value(Hive hive, const std::string& path, const std::string& name) override {
    Key key;
    LSTATUS status = open_key(hive, path, KEY_READ, key);
    if (absent(status)) return std::nullopt;
    if (status != ERROR_SUCCESS) return fail(registry_error(status));
    const std::wstring wide_name = windows::to_wide(name);
    DWORD type = 0;
    std::vector<BYTE> data;
    // The value may grow between asking its size and reading it.
    do {
      DWORD size = 0;
      // A null buffer only asks the size; a missing value ends the loop here and becomes nullopt
      // below.
      status = RegQueryValueExW(key.get(), wide_name.c_str(), nullptr, &type, nullptr, &size);
      if (status != ERROR_SUCCESS) break;
      data.resize(size);
      status = RegQueryValueExW(key.get(), wide_name.c_str(), nullptr, &type, data.data(), &size);
      // Shrinks to the bytes actually written; on ERROR_MORE_DATA the loop asks the size again.
      data.resize(size);
    } while (status == ERROR_MORE_DATA);
    if (absent(status)) return std::nullopt;
    if (status != ERROR_SUCCESS) return fail(registry_error(status));

    RegValue value;
    value.type = type;
    if (type == REG_SZ) {
      value.text = text_of(data);
    } else if (type == REG_DWORD && data.size() == sizeof(DWORD)) {
      std::memcpy(&value.dword, data.data(), sizeof(DWORD));
    } else {
      value.bytes.assign(data.begin(), data.end());
    }
    return value;
  }

  Result<void> set_value(Hive hive, const std::string& path, const std::string& name, const RegValue& value) override {
    Key key;
    // The key must already exist; set_value never creates it.
    if (const LSTATUS status = open_key(hive, path, KEY_SET_VALUE, key); status != ERROR_SUCCESS) {
      return fail(registry_error(status));
    }
    std::wstring text;
    const BYTE* data = nullptr;
    std::size_t size = 0;
    if (value.type == REG_SZ) {
      // Declared outside the branch so the buffer outlives RegSetValueExW.
      text = windows::to_wide(value.text);
      data = reinterpret_cast<const BYTE*>(text.c_str());
      // "Plenda" gives 7 UTF-16 units, 14 bytes.
      size = (text.size() + 1) * sizeof(wchar_t);  // with the terminating NUL
    } else if (value.type == REG_DWORD) {
      data = reinterpret_cast<const BYTE*>(&value.dword);
      size = sizeof value.dword;
    } else {
      // Any other type is written as its raw bytes.
      data = reinterpret_cast<const BYTE*>(value.bytes.data());
      size = value.bytes.size();
    }
    const LSTATUS status = RegSetValueExW(key.get(), windows::to_wide(name).c_str(), 0, value.type, data,
                                          static_cast<DWORD>(size));
    if (status != ERROR_SUCCESS) return fail(registry_error(status));
    return {};
  }

  Result<void> delete_tree(Hive hive, const std::string& path) override {
    // An empty path would empty the whole hive.
    if (path.empty()) return fail(registry_error(ERROR_INVALID_PARAMETER));
    // Deletes the key with all its subkeys and values; a missing key fails with
    // ERROR_FILE_NOT_FOUND.
    const LSTATUS status = RegDeleteTreeW(root_of(hive), windows::to_wide(path).c_str());
    if (status != ERROR_SUCCESS) return fail(registry_error(status));
    return {};
  }

  Result<void> delete_value(Hive hive, const std::string& path, const std::string& name) override {
    Key key;
    LSTATUS status = open_key(hive, path, KEY_SET_VALUE, key);
    // A failure to open and a failure to delete are both reported, so a missing value is an error
    // here, unlike in read_value.
    if (status == ERROR_SUCCESS) status = RegDeleteValueW(key.get(), windows::to_wide(name).c_str());
    if (status != ERROR_SUCCESS) return fail(registry_error(status));
    return {};
  }
};

}  // namespace

// Each call returns a fresh store; instances share nothing.
std::unique_ptr<Registry> make_registry() { return std::make_unique<Win32Registry>(); }

}  // namespace plenda
