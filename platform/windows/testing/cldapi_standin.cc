// A recording stand-in for cldapi.dll, for tests only: never shipped.
//
// Placed beside plenda-sync.exe where the system has no Cloud Files API
// (Wine), it exports the functions the Windows layer resolves and plays the
// platform's part over real files:
//
// - Every call is appended to the file named by PLENDA_CLDAPI_LOG as one
//   JSON object per line, with its arguments and result.
// - Placeholders become real directories and empty files; their identity
//   and in-sync state are kept in memory, by path. A file is in sync while
//   its content is what it was when last marked in sync, as the platform
//   clears the state when a file changes.
// - Transferred data is written into the real file at its offset.
// - From CfConnectSyncRoot on, a driver thread watches the folder named by
//   PLENDA_CLDAPI_COMMANDS for command files "<n>.cmd" (one line, fields
//   separated by tabs, paths relative to the sync root):
//       fetch_placeholders <dir>        ("" for the root itself)
//       fetch_data <file> <offset> <length>
//       close <file>
//   Each runs the registered callback on a thread of its own; when the
//   callback has returned, "<n>.done" appears beside it.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "platform/windows/cfapi_declarations.h"

namespace {

using namespace plenda::cfapi;
using Json = rapidjson::Writer<rapidjson::StringBuffer>;

constexpr HRESULT kNotACloudFile = HRESULT_FROM_WIN32(376);  // ERROR_NOT_A_CLOUD_FILE
constexpr HRESULT kAlreadyExists = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
constexpr ULONG kCreateMarkInSync = 0x2;   // CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC
constexpr ULONG kConvertMarkInSync = 0x1;  // CF_CONVERT_FLAG_MARK_IN_SYNC

// The first call asks for the byte count and the second converts into a string of that size; empty
// input returns early because a zero length makes the API fail.
std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The same two-pass conversion in the other direction, UTF-8 to UTF-16.
std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// A null pointer logs as an empty string, so optional names in the structs can be recorded.
std::string utf8(const wchar_t* text) { return text == nullptr ? std::string() : utf8(std::wstring_view(text)); }

// 32768 characters is the largest a variable can be; an unset, empty or oversized variable all
// give an empty string, which callers take as "not set".
std::wstring env(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD n = GetEnvironmentVariableW(name, value, 32768);
  return n == 0 || n >= 32768 ? std::wstring() : std::wstring(value, n);
}

// Two lowercase digits per byte: bytes 0x0A and 0xFF give "0aff".
std::string hex(const void* data, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<const unsigned char*>(data)[i];
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

std::string hresult_text(HRESULT hr) {
  char text[16];
  // S_OK gives "0x00000000"; sixteen characters fit "0x", eight digits and the NUL.
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

// Paths are compared without regard to case, as Windows does.
std::wstring key_of(std::wstring path) {
  CharLowerBuffW(path.data(), static_cast<DWORD>(path.size()));
  while (path.size() > 3 && path.back() == L'\\') path.pop_back();
  return path;
}

std::wstring full_path(const wchar_t* path) {
  wchar_t out[32768];
  const DWORD n = GetFullPathNameW(path, 32768, out, nullptr);
  // Falls back to the path as given when the call fails or needs more room.
  return n == 0 || n >= 32768 ? std::wstring(path) : std::wstring(out, n);
}

// With VOLUME_NAME_DOS the result starts "\\?\C:\..."; the prefix is removed so it matches the
// full_path forms used as map keys. Failure gives an empty path, whose lookups miss.
std::wstring path_of(HANDLE handle) {
  wchar_t out[32768];
  const DWORD n = GetFinalPathNameByHandleW(handle, out, 32768, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= 32768) return {};
  std::wstring path(out, n);
  if (path.rfind(L"\\\\?\\", 0) == 0) path.erase(0, 4);
  return path;
}

// The whole content of a file, read through a handle of our own.
std::string content_of(const std::wstring& path) {
  // Backup semantics let directories open too; the sharing flags allow reading while the program
  // under test keeps the file open. A missing file reads as empty content.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string content;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) content.append(chunk, got);
  CloseHandle(file);
  return content;
}

struct Placeholder {
  std::string identity;
  bool directory = false;
  // Passed back as FileSize in the callbacks run for this path.
  LONGLONG size = 0;  // as created
  bool in_sync = false;
  std::string synced_content;  // files: the content when marked in sync
};

// What a transfer key stands for.
struct Request {
  std::wstring path;
  CF_CALLBACK_TYPE type;
};

// All state shared by the exports, the driver thread and the command threads; mutex guards the
// maps and fields, while connected is atomic so the driver loop reads it unlocked.
struct Platform {
  std::mutex mutex;
  std::FILE* log = nullptr;
  std::wstring sync_root;
  std::string sync_root_identity;
  std::map<std::wstring, Placeholder> placeholders;  // by key_of(path)
  std::map<CF_TRANSFER_KEY, Request> requests;
  CF_CONNECTION_KEY connection = 0;
  std::vector<CF_CALLBACK_REGISTRATION> table;
  LPCVOID context = nullptr;
  // One counter for connection and transfer keys: the first connect gets 1000, and the next
  // command gets transfer key 1001 with request key 1002.
  LONGLONG next_key = 1000;
  std::atomic<bool> connected{false};
  std::thread driver;
};

// Never destroyed, so detached command threads can still reach it at process exit.
Platform& platform() {
  static Platform* const instance = new Platform;  // callbacks may outlive every destructor
  return *instance;
}

// Appends one record to the log; `fill` adds the fields after "call".
template <typename Fill>
void record(const char* call, Fill fill) {
  rapidjson::StringBuffer buffer;
  Json json(buffer);
  json.StartObject();
  json.Key("call");
  json.String(call);
  fill(json);
  json.EndObject();
  Platform& p = platform();
  std::lock_guard lock(p.mutex);
  if (p.log == nullptr) {
    const std::wstring path = env(L"PLENDA_CLDAPI_LOG");
    if (path.empty()) return;
    // Append mode in binary, so several runs share one file and lines end in a bare LF.
    p.log = _wfopen(path.c_str(), L"ab");
    if (p.log == nullptr) return;
  }
  std::fputs(buffer.GetString(), p.log);
  std::fputc('\n', p.log);
  // Flushed per line, so the test can read the log while the process runs.
  std::fflush(p.log);
}

void field(Json& json, const char* name, const std::string& value) {
  json.Key(name);
  // The explicit length keeps any embedded NUL bytes.
  json.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}
// Integral arguments of any width (DWORD, ULONG, LONGLONG) land here as int64.
void field(Json& json, const char* name, std::int64_t value) {
  json.Key(name);
  json.Int64(value);
}

// The path relative to the sync root, with forward slashes, for the log.
std::string relative(const std::wstring& path) {
  const std::wstring& root = platform().sync_root;
  std::wstring rest = path;
  if (key_of(path).rfind(key_of(root), 0) == 0) rest = path.substr(std::min(path.size(), root.size() + 1));
  for (auto& c : rest) c = c == L'\\' ? L'/' : c;
  return utf8(rest);
}

// Called after create_entries, so each entry's logged result is the one set there.
void write_entry(Json& json, const CF_PLACEHOLDER_CREATE_INFO& info) {
  json.StartObject();
  field(json, "name", utf8(info.RelativeFileName));
  field(json, "identity", hex(info.FileIdentity, info.FileIdentityLength));
  field(json, "attributes", info.FsMetadata.BasicInfo.FileAttributes);
  field(json, "size", info.FsMetadata.FileSize.QuadPart);
  field(json, "flags", info.Flags);
  json.Key("times");
  json.StartArray();
  json.Int64(info.FsMetadata.BasicInfo.CreationTime.QuadPart);
  json.Int64(info.FsMetadata.BasicInfo.LastAccessTime.QuadPart);
  json.Int64(info.FsMetadata.BasicInfo.LastWriteTime.QuadPart);
  json.Int64(info.FsMetadata.BasicInfo.ChangeTime.QuadPart);
  json.EndArray();
  field(json, "result", hresult_text(info.Result));
  json.EndObject();
}

// Creates each entry under `base` as a real directory or empty file; the
// first failure is the overall result.
HRESULT create_entries(const std::wstring& base, CF_PLACEHOLDER_CREATE_INFO* array, DWORD count, DWORD* processed) {
  HRESULT overall = S_OK;
  for (DWORD i = 0; i < count; ++i) {
    CF_PLACEHOLDER_CREATE_INFO& info = array[i];
    const std::wstring path = base + L"\\" + info.RelativeFileName;
    const bool directory = (info.FsMetadata.BasicInfo.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool made;
    if (directory) {
      made = CreateDirectoryW(path.c_str(), nullptr) != 0;
    } else {
      // CREATE_NEW fails on an existing file, as CreateDirectoryW does on an existing directory,
      // so creating a name twice fails.
      HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      made = file != INVALID_HANDLE_VALUE;
      if (made) CloseHandle(file);
    }
    info.Result = made ? S_OK : HRESULT_FROM_WIN32(GetLastError());
    if (made) {
      Placeholder placeholder;
      // The identity is raw bytes and may contain NULs, hence assign with a length.
      placeholder.identity.assign(static_cast<const char*>(info.FileIdentity), info.FileIdentityLength);
      placeholder.directory = directory;
      placeholder.size = info.FsMetadata.FileSize.QuadPart;
      placeholder.in_sync = (info.Flags & kCreateMarkInSync) != 0;
      std::lock_guard lock(platform().mutex);
      platform().placeholders[key_of(path)] = placeholder;
    } else if (SUCCEEDED(overall)) {
      overall = info.Result;
    }
    ++*processed;
  }
  return overall;
}

// --- The driver: callbacks on the test's command --------------------------

std::vector<std::wstring> split(const std::wstring& line) {
  std::vector<std::wstring> fields(1);
  for (wchar_t c : line) {
    if (c == L'\t') {
      fields.emplace_back();
    } else if (c != L'\r' && c != L'\n') {
      // "sub/a.txt" becomes "sub\a.txt".
      fields.back() += c == L'/' ? L'\\' : c;
    }
  }
  return fields;
}

// The first registration of that type wins; the table is the copy taken at CfConnectSyncRoot.
CF_CALLBACK find_callback(CF_CALLBACK_TYPE type) {
  for (const auto& entry : platform().table) {
    if (entry.Type == type) return entry.Callback;
  }
  return nullptr;
}

// Runs one command's callback; the text written to its ".done" file.
std::string run_command(const std::vector<std::wstring>& fields) {
  // Field counts are checked per verb before anything else; the returned text is what the test
  // finds in the ".done" file.
  Platform& p = platform();
  const std::wstring& verb = fields[0];
  CF_CALLBACK_TYPE type;
  if (verb == L"fetch_placeholders" && fields.size() == 2) {
    type = CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS;
  } else if (verb == L"fetch_data" && fields.size() == 4) {
    type = CF_CALLBACK_TYPE_FETCH_DATA;
  } else if (verb == L"close" && fields.size() == 2) {
    type = CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION;
  } else {
    return "bad command";
  }
  const CF_CALLBACK callback = find_callback(type);
  if (callback == nullptr) return "no callback";

  // An empty path field stands for the sync root itself.
  const std::wstring path = fields[1].empty() ? p.sync_root : p.sync_root + L"\\" + fields[1];
  Placeholder placeholder;
  CF_TRANSFER_KEY transfer_key;
  {
    std::lock_guard lock(p.mutex);
    // An unknown path leaves the default placeholder, with no identity and size 0.
    if (auto it = p.placeholders.find(key_of(path)); it != p.placeholders.end()) placeholder = it->second;
    transfer_key = p.next_key++;
    p.requests[transfer_key] = {path, type};
  }
  // "C:\Root\a.txt" gives the volume "C:" and the normalized path "\Root\a.txt".
  const std::wstring volume = path.substr(0, 2);  // "X:"
  const std::wstring normalized = path.substr(2);
  CF_CALLBACK_INFO info{};
  info.StructSize = sizeof info;
  info.ConnectionKey = p.connection;
  info.CallbackContext = const_cast<LPVOID>(p.context);
  info.VolumeGuidName = L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\";
  info.VolumeDosName = volume.c_str();
  // These point into Platform's strings and stay valid only while they are not reassigned.
  info.SyncRootIdentity = p.sync_root_identity.data();
  info.SyncRootIdentityLength = static_cast<DWORD>(p.sync_root_identity.size());
  info.FileSize.QuadPart = placeholder.size;
  info.FileIdentity = placeholder.identity.empty() ? nullptr : placeholder.identity.data();
  info.FileIdentityLength = static_cast<DWORD>(placeholder.identity.size());
  info.NormalizedPath = normalized.c_str();
  info.TransferKey = transfer_key;
  // Request keys are derived, not stored; CfExecute checks only the transfer key.
  info.RequestKey = transfer_key + 1;

  CF_CALLBACK_PARAMETERS parameters{};
  parameters.ParamSize = sizeof parameters;
  if (type == CF_CALLBACK_TYPE_FETCH_DATA) {
    // Base-10 parse; text that is not a number gives 0.
    parameters.FetchData.RequiredFileOffset.QuadPart = _wcstoi64(fields[2].c_str(), nullptr, 10);
    parameters.FetchData.RequiredLength.QuadPart = _wcstoi64(fields[3].c_str(), nullptr, 10);
  }
  // Logged before the callback runs, so this record precedes any CfExecute the callback makes.
  record("callback", [&](Json& json) {
    field(json, "type", static_cast<std::int64_t>(type));
    field(json, "path", relative(path));
    field(json, "transfer_key", transfer_key);
    field(json, "request_key", info.RequestKey);
    if (type == CF_CALLBACK_TYPE_FETCH_DATA) {
      field(json, "offset", parameters.FetchData.RequiredFileOffset.QuadPart);
      field(json, "length", parameters.FetchData.RequiredLength.QuadPart);
    }
  });
  // Runs on this command's own thread; "done" is returned only once the callback has returned.
  callback(&info, &parameters);
  return "done";
}

void write_done(const std::wstring& folder, const std::wstring& stem, const std::string& text) {
  // Written under ".part" and then renamed, so the test never reads a half-written ".done"; if the
  // open fails, no ".done" appears.
  const std::wstring temporary = folder + L"\\" + stem + L".part";
  if (std::FILE* out = _wfopen(temporary.c_str(), L"wb")) {
    std::fputs(text.c_str(), out);
    std::fclose(out);
    MoveFileExW(temporary.c_str(), (folder + L"\\" + stem + L".done").c_str(), MOVEFILE_REPLACE_EXISTING);
  }
}

// Polls every 20 ms while connected.
void drive(std::wstring folder) {
  while (platform().connected) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*.cmd").c_str(), &found);
    std::vector<std::wstring> names;
    if (search != INVALID_HANDLE_VALUE) {
      do names.push_back(found.cFileName);
      while (FindNextFileW(search, &found));
      FindClose(search);
    }
    // Sorted as strings, so "10.cmd" starts before "2.cmd"; each runs on its own thread, so the
    // order in which they finish is not fixed.
    std::sort(names.begin(), names.end());
    for (const std::wstring& name : names) {
      const std::wstring path = folder + L"\\" + name;
      const std::wstring line = wide(content_of(path));
      // Deleted once read, so the next poll does not run it again.
      DeleteFileW(path.c_str());
      // Drops ".cmd", so "7.cmd" gives the stem "7".
      const std::wstring stem = name.substr(0, name.size() - 4);
      // The platform calls back on threads of its own.
      std::thread([folder, stem, fields = split(line)] { write_done(folder, stem, run_command(fields)); }).detach();
    }
    Sleep(20);
  }
}

}  // namespace

// --- The exports ---------------------------------------------------------------

#define STANDIN_EXPORT extern "C" __declspec(dllexport)

STANDIN_EXPORT HRESULT WINAPI CfRegisterSyncRoot(LPCWSTR path, const CF_SYNC_REGISTRATION* registration,
                                                 const CF_SYNC_POLICIES* policies, ULONG flags) {
  const DWORD attributes = GetFileAttributesW(path);
  // A missing path gives the system's error, and an existing file that is not a directory gives
  // ERROR_DIRECTORY.
  const HRESULT hr = attributes == INVALID_FILE_ATTRIBUTES             ? HRESULT_FROM_WIN32(GetLastError())
                     : (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ? HRESULT_FROM_WIN32(ERROR_DIRECTORY)
                                                                     : S_OK;
  // Only a successful call sets the root and identity; every call is logged, and logging reads
  // both structs.
  if (SUCCEEDED(hr)) {
    std::lock_guard lock(platform().mutex);
    platform().sync_root = full_path(path);
    platform().sync_root_identity.assign(static_cast<const char*>(registration->SyncRootIdentity),
                                         registration->SyncRootIdentityLength);
  }
  record("CfRegisterSyncRoot", [&](Json& json) {
    field(json, "path", utf8(path));
    field(json, "struct_size", registration->StructSize);
    field(json, "provider_name", utf8(registration->ProviderName));
    field(json, "provider_version", utf8(registration->ProviderVersion));
    field(json, "sync_root_identity", hex(registration->SyncRootIdentity, registration->SyncRootIdentityLength));
    field(json, "file_identity", hex(registration->FileIdentity, registration->FileIdentityLength));
    field(json, "provider_id", hex(&registration->ProviderId, sizeof registration->ProviderId));
    field(json, "policies_size", policies->StructSize);
    // Primary goes in the high 16 bits and the modifier in the low: primary 2 with modifier 1 logs
    // 0x20001.
    field(json, "hydration", policies->Hydration.Primary * 0x10000 + policies->Hydration.Modifier);
    field(json, "population", policies->Population.Primary * 0x10000 + policies->Population.Modifier);
    field(json, "in_sync", policies->InSync);
    field(json, "hard_link", policies->HardLink);
    field(json, "placeholder_management", policies->PlaceholderManagement);
    field(json, "flags", flags);
    field(json, "result", hresult_text(hr));
  });
  return hr;
}

STANDIN_EXPORT HRESULT WINAPI CfUnregisterSyncRoot(LPCWSTR path) {
  // Only logs; the root, identity and placeholders are kept.
  record("CfUnregisterSyncRoot", [&](Json& json) { field(json, "path", utf8(path)); });
  return S_OK;
}

STANDIN_EXPORT HRESULT WINAPI CfConnectSyncRoot(LPCWSTR path, const CF_CALLBACK_REGISTRATION* table, LPCVOID context,
                                                ULONG flags, CF_CONNECTION_KEY* key) {
  Platform& p = platform();
  {
    std::lock_guard lock(p.mutex);
    p.sync_root = full_path(path);
    p.table.clear();
    // Copies up to the CF_CALLBACK_TYPE_NONE entry, which ends the caller's table and is not
    // copied.
    for (const CF_CALLBACK_REGISTRATION* entry = table; entry->Type != CF_CALLBACK_TYPE_NONE; ++entry) {
      p.table.push_back(*entry);
    }
    p.context = context;
    // Each connect replaces the table, the context and the key.
    p.connection = p.next_key++;
    *key = p.connection;
  }
  record("CfConnectSyncRoot", [&](Json& json) {
    field(json, "path", utf8(path));
    json.Key("callbacks");
    json.StartArray();
    for (const auto& entry : p.table) json.Int64(entry.Type);
    json.EndArray();
    field(json, "flags", flags);
    field(json, "key", *key);
  });
  const std::wstring commands = env(L"PLENDA_CLDAPI_COMMANDS");
  // exchange makes a second connect keep the running driver; with the variable unset no driver
  // starts and connected stays false.
  if (!commands.empty() && !p.connected.exchange(true)) p.driver = std::thread(drive, commands);
  return S_OK;
}

STANDIN_EXPORT HRESULT WINAPI CfDisconnectSyncRoot(CF_CONNECTION_KEY key) {
  Platform& p = platform();
  // Only the current key is accepted; the connection and table stay as they were.
  const HRESULT hr = key == p.connection ? S_OK : E_INVALIDARG;
  // The join waits for the driver to notice within one 20 ms poll; detached command threads are
  // not waited for.
  if (SUCCEEDED(hr) && p.connected.exchange(false)) p.driver.join();
  record("CfDisconnectSyncRoot", [&](Json& json) {
    field(json, "key", key);
    field(json, "result", hresult_text(hr));
  });
  return hr;
}

STANDIN_EXPORT HRESULT WINAPI CfCreatePlaceholders(LPCWSTR base, CF_PLACEHOLDER_CREATE_INFO* array, DWORD count,
                                                   ULONG flags, PDWORD processed) {
  *processed = 0;
  // The base is made absolute so map keys match the paths that path_of later returns.
  const HRESULT hr = create_entries(full_path(base), array, count, processed);
  record("CfCreatePlaceholders", [&](Json& json) {
    field(json, "base", relative(full_path(base)));
    field(json, "flags", flags);
    field(json, "count", count);
    json.Key("entries");
    json.StartArray();
    for (DWORD i = 0; i < count; ++i) write_entry(json, array[i]);
    json.EndArray();
    field(json, "processed", *processed);
    field(json, "result", hresult_text(hr));
  });
  return hr;
}

STANDIN_EXPORT HRESULT WINAPI CfExecute(const CF_OPERATION_INFO* info, CF_OPERATION_PARAMETERS* parameters) {
  Platform& p = platform();
  Request request{};
  bool known;
  {
    std::lock_guard lock(p.mutex);
    auto it = p.requests.find(info->TransferKey);
    // The transfer key must be one issued by run_command, and the connection key must be the
    // current one; requests are never removed, so a key stays usable.
    known = it != p.requests.end() && info->ConnectionKey == p.connection;
    if (known) request = it->second;
  }
  HRESULT hr = known ? S_OK : HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  if (known && info->Type == CF_OPERATION_TYPE_TRANSFER_DATA) {
    auto& data = parameters->TransferData;
    // A failure status or zero length writes nothing.
    if (data.CompletionStatus == 0 && data.Length.QuadPart > 0) {
      // The bytes land in the real file at their offset.
      HANDLE file = CreateFileW(request.path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
      OVERLAPPED at{};
      // An offset of 0x100000010 splits into Offset 0x10 and OffsetHigh 1; the handle is
      // synchronous, so WriteFile writes at that offset and returns when done.
      at.Offset = static_cast<DWORD>(data.Offset.QuadPart & 0xFFFFFFFF);
      at.OffsetHigh = static_cast<DWORD>(data.Offset.QuadPart >> 32);
      DWORD written = 0;
      if (file == INVALID_HANDLE_VALUE ||
          !WriteFile(file, data.Buffer, static_cast<DWORD>(data.Length.QuadPart), &written, &at)) {
        hr = HRESULT_FROM_WIN32(GetLastError());
      }
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
      // Hydration is no change: a placeholder in sync stays so.
      std::lock_guard lock(p.mutex);
      auto it = p.placeholders.find(key_of(request.path));
      if (SUCCEEDED(hr) && it != p.placeholders.end() && it->second.in_sync) {
        // The new content becomes the in-sync baseline, so filled-in data does not read as a
        // change.
        it->second.synced_content = content_of(request.path);
      }
    }
  } else if (known && info->Type == CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS) {
    auto& transfer = parameters->TransferPlaceholders;
    transfer.EntriesProcessed = 0;
    DWORD processed = 0;
    // Entries go under the directory the request was for; the overall result is dropped and hr
    // stays S_OK.
    create_entries(request.path, transfer.PlaceholderArray, transfer.PlaceholderCount, &processed);
    transfer.EntriesProcessed = processed;  // per-entry results carry the failures
  } else if (known) {
    // Any other operation type is known but not supported.
    hr = E_NOTIMPL;
  }
  record("CfExecute", [&](Json& json) {
    field(json, "struct_size", info->StructSize);
    field(json, "type", info->Type);
    field(json, "connection_key", info->ConnectionKey);
    field(json, "transfer_key", info->TransferKey);
    field(json, "request_key", info->RequestKey);
    // Pointers are logged only as present (1) or absent (0).
    field(json, "correlation_vector", info->CorrelationVector == nullptr ? 0 : 1);
    field(json, "sync_status", info->SyncStatus == nullptr ? 0 : 1);
    field(json, "param_size", parameters->ParamSize);
    field(json, "path", relative(request.path));
    if (info->Type == CF_OPERATION_TYPE_TRANSFER_DATA) {
      const auto& data = parameters->TransferData;
      field(json, "flags", data.Flags);
      field(json, "status", hresult_text(data.CompletionStatus));
      field(json, "buffer", data.Buffer == nullptr ? 0 : 1);
      field(json, "offset", data.Offset.QuadPart);
      field(json, "length", data.Length.QuadPart);
    } else if (info->Type == CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS) {
      const auto& transfer = parameters->TransferPlaceholders;
      field(json, "flags", transfer.Flags);
      field(json, "status", hresult_text(transfer.CompletionStatus));
      field(json, "total", transfer.PlaceholderTotalCount.QuadPart);
      field(json, "count", transfer.PlaceholderCount);
      json.Key("entries");
      json.StartArray();
      for (DWORD i = 0; i < transfer.PlaceholderCount; ++i) write_entry(json, transfer.PlaceholderArray[i]);
      json.EndArray();
      field(json, "processed", transfer.EntriesProcessed);
    }
    field(json, "result", hresult_text(hr));
  });
  return hr;
}

STANDIN_EXPORT HRESULT WINAPI CfGetPlaceholderInfo(HANDLE file, CF_PLACEHOLDER_INFO_CLASS info_class, PVOID buffer,
                                                   DWORD length, PDWORD returned) {
  const std::wstring path = path_of(file);
  Placeholder placeholder;
  bool found;
  {
    std::lock_guard lock(platform().mutex);
    auto it = platform().placeholders.find(key_of(path));
    found = it != platform().placeholders.end();
    if (found) placeholder = it->second;
  }
  // A path never created, converted or found through path_of reads as "not a cloud file".
  HRESULT hr = found ? S_OK : kNotACloudFile;
  bool in_sync = false;
  if (found && info_class != CF_PLACEHOLDER_INFO_STANDARD) hr = E_NOTIMPL;
  // The buffer must hold at least the fixed part before the identity.
  if (found && length < offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentity)) hr = E_INVALIDARG;
  if (SUCCEEDED(hr)) {
    // Directories stay in sync once marked; a file stays in sync only while its content equals the
    // snapshot taken when it was marked.
    in_sync = placeholder.in_sync && (placeholder.directory || content_of(path) == placeholder.synced_content);
    CF_PLACEHOLDER_STANDARD_INFO info{};
    info.InSyncState = in_sync ? CF_IN_SYNC_STATE_IN_SYNC : CF_IN_SYNC_STATE_NOT_IN_SYNC;
    info.FileIdentityLength = static_cast<ULONG>(placeholder.identity.size());
    const std::size_t fixed = offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentity);
    std::memcpy(buffer, &info, fixed);
    // The identity is cut to what fits: a length of fixed + 4 with a 16-byte identity copies 4
    // bytes, while FileIdentityLength still says 16.
    const std::size_t n = std::min<std::size_t>(length - fixed, placeholder.identity.size());
    std::memcpy(static_cast<char*>(buffer) + fixed, placeholder.identity.data(), n);
    if (returned != nullptr) *returned = static_cast<DWORD>(fixed + n);
  }
  record("CfGetPlaceholderInfo", [&](Json& json) {
    field(json, "path", relative(path));
    field(json, "class", info_class);
    field(json, "length", length);
    field(json, "in_sync", in_sync ? 1 : 0);
    field(json, "result", hresult_text(hr));
  });
  return hr;
}

STANDIN_EXPORT HRESULT WINAPI CfConvertToPlaceholder(HANDLE file, LPCVOID identity, DWORD identity_length,
                                                     ULONG flags, CF_USN* usn, LPOVERLAPPED overlapped) {
  const std::wstring path = path_of(file);
  const HRESULT hr = path.empty() ? HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE) : S_OK;
  if (SUCCEEDED(hr)) {
    Placeholder placeholder;
    // Any handle with a readable path becomes a placeholder, replacing an existing record; its
    // size is the content it has now.
    placeholder.identity.assign(static_cast<const char*>(identity), identity_length);
    placeholder.directory = (GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0;
    placeholder.in_sync = (flags & kConvertMarkInSync) != 0;
    placeholder.synced_content = content_of(path);
    placeholder.size = static_cast<LONGLONG>(placeholder.synced_content.size());
    std::lock_guard lock(platform().mutex);
    platform().placeholders[key_of(path)] = placeholder;
  }
  // Always written as 0, whatever the file.
  if (usn != nullptr) *usn = 0;  // an output: the file's USN after the conversion
  record("CfConvertToPlaceholder", [&](Json& json) {
    field(json, "path", relative(path));
    field(json, "identity", hex(identity, identity_length));
    field(json, "flags", flags);
    field(json, "usn", usn == nullptr ? 0 : 1);
    field(json, "overlapped", overlapped == nullptr ? 0 : 1);
    field(json, "result", hresult_text(hr));
  });
  return hr;
}

STANDIN_EXPORT HRESULT WINAPI CfSetInSyncState(HANDLE file, CF_IN_SYNC_STATE state, ULONG flags, CF_USN* usn) {
  const std::wstring path = path_of(file);
  HRESULT hr = kNotACloudFile;
  {
    std::lock_guard lock(platform().mutex);
    auto it = platform().placeholders.find(key_of(path));
    if (it != platform().placeholders.end()) {
      // Only known placeholders change; the content snapshot is retaken even when the new state is
      // not in sync.
      it->second.in_sync = state == CF_IN_SYNC_STATE_IN_SYNC;
      it->second.synced_content = content_of(path);
      hr = S_OK;
    }
  }
  record("CfSetInSyncState", [&](Json& json) {
    field(json, "path", relative(path));
    field(json, "state", state);
    field(json, "flags", flags);
    field(json, "usn", usn == nullptr ? 0 : 1);
    field(json, "result", hresult_text(hr));
  });
  return hr;
}

// The exports have exactly the types the Windows layer resolves them as.
static_assert(std::is_same_v<decltype(&CfRegisterSyncRoot), CfRegisterSyncRootFn>);
static_assert(std::is_same_v<decltype(&CfUnregisterSyncRoot), CfUnregisterSyncRootFn>);
static_assert(std::is_same_v<decltype(&CfConnectSyncRoot), CfConnectSyncRootFn>);
static_assert(std::is_same_v<decltype(&CfDisconnectSyncRoot), CfDisconnectSyncRootFn>);
static_assert(std::is_same_v<decltype(&CfCreatePlaceholders), CfCreatePlaceholdersFn>);
static_assert(std::is_same_v<decltype(&CfExecute), CfExecuteFn>);
static_assert(std::is_same_v<decltype(&CfGetPlaceholderInfo), CfGetPlaceholderInfoFn>);
static_assert(std::is_same_v<decltype(&CfConvertToPlaceholder), CfConvertToPlaceholderFn>);
static_assert(std::is_same_v<decltype(&CfSetInSyncState), CfSetInSyncStateFn>);
