// The part of the Windows Cloud Files API (cfapi.h, cldapi.dll) that this
// program uses, declared from Microsoft's published reference: mingw-w64
// ships neither the header nor an import library, so the functions are
// resolved from cldapi.dll at run time through the pointer types below.
//
// Everything lives in plenda::cfapi, apart from the portable mirror of the
// same names in platform/cloud_files.h. The layouts are checked at the end
// against the sizes and offsets that the x64 ABI gives the documented
// declarations.

#ifndef PLENDA_PLATFORM_WINDOWS_CFAPI_DECLARATIONS_H_
#define PLENDA_PLATFORM_WINDOWS_CFAPI_DECLARATIONS_H_

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>

namespace plenda::cfapi {

// Opaque 64-bit keys handed out by the platform.
using CF_CONNECTION_KEY = LONGLONG;
using CF_TRANSFER_KEY = LONGLONG;
using CF_REQUEST_KEY = LONGLONG;
using CF_USN = LONGLONG;  // USN in winioctl.h

// --- Registration ---------------------------------------------------------

struct CF_SYNC_REGISTRATION {
  // The caller fills StructSize and it is passed through unchanged: CfRegisterSyncRoot in
  // cloud_files_windows.cc copies it from the portable registration.
  ULONG StructSize;
  // Both names are wide strings borrowed from the caller. They must stay valid until the
  // registering call returns.
  LPCWSTR ProviderName;
  LPCWSTR ProviderVersion;
  // Each identity is a pointer to caller-owned bytes plus a separate byte count. Nothing here
  // copies the bytes.
  LPCVOID SyncRootIdentity;
  DWORD SyncRootIdentityLength;
  LPCVOID FileIdentity;
  DWORD FileIdentityLength;
  // The 16-byte GUID has only 4-byte alignment, so it follows the 4-byte length at 48 without
  // padding and ends at 68. The structure's pointer members then round the total up to 72.
  GUID ProviderId;
};

// Two 16-bit halves fill exactly 4 bytes. This is why Hydration sits at 4 and Population at 8
// inside CF_SYNC_POLICIES, with no padding.
struct CF_HYDRATION_POLICY {
  USHORT Primary;
  USHORT Modifier;
};
struct CF_POPULATION_POLICY {
  USHORT Primary;
  USHORT Modifier;
};

// Every member is 4-byte aligned and 4 bytes wide, so the six slots pack into 24 bytes with no
// gaps.
struct CF_SYNC_POLICIES {
  ULONG StructSize;
  CF_HYDRATION_POLICY Hydration;
  CF_POPULATION_POLICY Population;
  ULONG InSync;                 // CF_INSYNC_POLICY
  ULONG HardLink;               // CF_HARDLINK_POLICY
  ULONG PlaceholderManagement;  // CF_PLACEHOLDER_MANAGEMENT_POLICY
};

// --- Placeholders ---------------------------------------------------------

struct CF_FS_METADATA {
  // FILE_BASIC_INFO comes from windows.h: four 8-byte times, then the 4-byte attributes at 32,
  // padded to 40. FileSize therefore starts at 40 and the whole structure is 48 bytes.
  FILE_BASIC_INFO BasicInfo;
  LARGE_INTEGER FileSize;
};

// On x64 the layout is: name pointer at 0, the 48-byte metadata from 8 to 56, identity pointer at
// 56, length at 64, flags at 68, result at 72 and the 8-byte USN at 80, giving 88 bytes.
struct CF_PLACEHOLDER_CREATE_INFO {
  LPCWSTR RelativeFileName;
  CF_FS_METADATA FsMetadata;
  LPCVOID FileIdentity;
  DWORD FileIdentityLength;
  ULONG Flags;  // CF_PLACEHOLDER_CREATE_FLAGS
  // Result and CreateUsn are the fields the platform writes back. copy_results returns only these
  // two to the portable array.
  HRESULT Result;
  CF_USN CreateUsn;
};

// The ULONG underlying type fixes both enums at 4 bytes. This keeps the structure offsets checked
// below independent of compiler enum sizing.
enum CF_PLACEHOLDER_INFO_CLASS : ULONG { CF_PLACEHOLDER_INFO_BASIC = 0, CF_PLACEHOLDER_INFO_STANDARD = 1 };
enum CF_IN_SYNC_STATE : ULONG { CF_IN_SYNC_STATE_NOT_IN_SYNC = 0, CF_IN_SYNC_STATE_IN_SYNC = 1 };

// The structure has variable length. FileIdentity[1] marks the first of FileIdentityLength bytes,
// so the fixed part ends at offset 60 and any identity bytes follow it in the same buffer.
struct CF_PLACEHOLDER_STANDARD_INFO {
  LARGE_INTEGER OnDiskDataSize;
  LARGE_INTEGER ValidatedDataSize;
  LARGE_INTEGER ModifiedDataSize;
  LARGE_INTEGER PropertiesSize;
  // PinState lands at 32, right after the four 8-byte sizes, and InSyncState follows at 36.
  ULONG PinState;  // CF_PIN_STATE
  CF_IN_SYNC_STATE InSyncState;
  // FileId starts at 40, already on an 8-byte boundary after the two 4-byte fields, so no padding
  // is inserted.
  LARGE_INTEGER FileId;
  LARGE_INTEGER SyncRootFileId;
  ULONG FileIdentityLength;
  BYTE FileIdentity[1];
};

// --- Callbacks ------------------------------------------------------------

enum CF_CALLBACK_TYPE : ULONG {
  // Values 0 to 6 index Connection::handlers and kForwarders in cloud_files_windows.cc. Only these
  // seven types can be forwarded; CfConnectSyncRoot rejects anything at 7 or above.
  CF_CALLBACK_TYPE_FETCH_DATA = 0,
  CF_CALLBACK_TYPE_VALIDATE_DATA = 1,
  CF_CALLBACK_TYPE_CANCEL_FETCH_DATA = 2,
  CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS = 3,
  CF_CALLBACK_TYPE_CANCEL_FETCH_PLACEHOLDERS = 4,
  CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION = 5,
  CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION = 6,
  CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE = 7,
  CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE_COMPLETION = 8,
  CF_CALLBACK_TYPE_NOTIFY_DELETE = 9,
  CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION = 10,
  CF_CALLBACK_TYPE_NOTIFY_RENAME = 11,
  CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION = 12,
  // This value ends a callback registration table. CfConnectSyncRoot stops reading at it and
  // appends it to the table it builds.
  CF_CALLBACK_TYPE_NONE = 0xFFFFFFFF,
};

// These three are incomplete types. The program only passes pointers to them along and never reads
// through them.
struct CF_PROCESS_INFO;      // only pointed at
struct CORRELATION_VECTOR;   // only pointed at
struct CF_SYNC_STATUS;       // only pointed at

// Each 4-byte member is padded to 8 before the next pointer or LARGE_INTEGER. The one-byte
// PriorityHint at 120 is followed by 7 bytes of padding before CorrelationVector at 128, giving
// 152 bytes in all.
struct CF_CALLBACK_INFO {
  DWORD StructSize;
  CF_CONNECTION_KEY ConnectionKey;
  // This holds the context pointer passed to CfConnectSyncRoot. Here that is the Connection
  // object, which forward casts it back to.
  LPVOID CallbackContext;
  PCWSTR VolumeGuidName;
  PCWSTR VolumeDosName;
  DWORD VolumeSerialNumber;
  LARGE_INTEGER SyncRootFileId;
  LPCVOID SyncRootIdentity;
  DWORD SyncRootIdentityLength;
  LARGE_INTEGER FileId;
  LARGE_INTEGER FileSize;
  LPCVOID FileIdentity;
  DWORD FileIdentityLength;
  // callback_path prepends VolumeDosName to this to get a full path.
  PCWSTR NormalizedPath;
  CF_TRANSFER_KEY TransferKey;
  UCHAR PriorityHint;
  CORRELATION_VECTOR* CorrelationVector;
  CF_PROCESS_INFO* ProcessInfo;
  CF_REQUEST_KEY RequestKey;
};

// A union: only the member of the callback's type is meaningful. The
// members this program never reads are there for the size.
struct CF_CALLBACK_PARAMETERS {
  ULONG ParamSize;
  union {
    // The inner union collapses to its FetchData member: Flags, then two LARGE_INTEGERs.
    struct {
      ULONG Flags;
      LARGE_INTEGER FileOffset;
      LARGE_INTEGER Length;
    } Cancel;  // its inner union holds only FetchData
    // FetchData is the widest member. Flags is padded to 16, five 8-byte values run from 16 to 56,
    // and the last ULONG ends at 60. The total is padded to 64 together with ParamSize.
    struct {
      ULONG Flags;
      LARGE_INTEGER RequiredFileOffset;
      LARGE_INTEGER RequiredLength;
      LARGE_INTEGER OptionalFileOffset;
      LARGE_INTEGER OptionalLength;
      LARGE_INTEGER LastDehydrationTime;
      ULONG LastDehydrationReason;
    } FetchData;
    struct {
      ULONG Flags;
      LARGE_INTEGER RequiredFileOffset;
      LARGE_INTEGER RequiredLength;
    } ValidateData;
    // Flags plus padding puts Pattern at offset 16.
    struct {
      ULONG Flags;
      PCWSTR Pattern;
    } FetchPlaceholders;
    struct {
      ULONG Flags;
    } OpenCompletion;
    struct {
      ULONG Flags;
    } CloseCompletion;
    struct {
      ULONG Flags;
      PCWSTR TargetPath;
    } Rename;
  };
};

using CF_CALLBACK = void(CALLBACK*)(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* parameters);

// The 4-byte type is padded to 8 before the callback pointer, giving 16 bytes.
struct CF_CALLBACK_REGISTRATION {
  CF_CALLBACK_TYPE Type;
  CF_CALLBACK Callback;
};

// --- Operations -----------------------------------------------------------

enum CF_OPERATION_TYPE : ULONG {
  CF_OPERATION_TYPE_TRANSFER_DATA = 0,
  CF_OPERATION_TYPE_RETRIEVE_DATA = 1,
  CF_OPERATION_TYPE_ACK_DATA = 2,
  CF_OPERATION_TYPE_RESTART_HYDRATION = 3,
  CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS = 4,
  CF_OPERATION_TYPE_ACK_DEHYDRATE = 5,
  CF_OPERATION_TYPE_ACK_DELETE = 6,
  CF_OPERATION_TYPE_ACK_RENAME = 7,
};

// StructSize and Type share the first 8 bytes. Each 8-byte field after them starts on its own
// boundary, ending at 48.
struct CF_OPERATION_INFO {
  ULONG StructSize;
  CF_OPERATION_TYPE Type;
  CF_CONNECTION_KEY ConnectionKey;
  CF_TRANSFER_KEY TransferKey;
  const CORRELATION_VECTOR* CorrelationVector;
  const CF_SYNC_STATUS* SyncStatus;
  CF_REQUEST_KEY RequestKey;
};

// A union as well; RetrieveData is the largest member and sets the size.
struct CF_OPERATION_PARAMETERS {
  ULONG ParamSize;
  union {
    // Flags at 8 and CompletionStatus at 12 fill one 8-byte slot, so Buffer starts at 16 with no
    // padding.
    struct {
      ULONG Flags;
      LONG CompletionStatus;  // NTSTATUS
      LPCVOID Buffer;
      LARGE_INTEGER Offset;
      LARGE_INTEGER Length;
    } TransferData;
    // Buffer at 16 and three 8-byte values at 24, 32 and 40 end this member at 48, which fixes the
    // union's size.
    struct {
      ULONG Flags;
      LPVOID Buffer;
      LARGE_INTEGER Offset;
      LARGE_INTEGER Length;
      LARGE_INTEGER ReturnedLength;
    } RetrieveData;
    // The two 4-byte counts share the slot from 32 to 40. EntriesProcessed is written back by the
    // platform.
    struct {
      ULONG Flags;
      LONG CompletionStatus;
      LARGE_INTEGER PlaceholderTotalCount;
      CF_PLACEHOLDER_CREATE_INFO* PlaceholderArray;
      DWORD PlaceholderCount;
      DWORD EntriesProcessed;
    } TransferPlaceholders;
  };
};

// --- The functions of cldapi.dll, as pointer types for GetProcAddress -----

using CfRegisterSyncRootFn = HRESULT(WINAPI*)(LPCWSTR sync_root_path, const CF_SYNC_REGISTRATION* registration,
                                              const CF_SYNC_POLICIES* policies, ULONG register_flags);
using CfUnregisterSyncRootFn = HRESULT(WINAPI*)(LPCWSTR sync_root_path);
using CfConnectSyncRootFn = HRESULT(WINAPI*)(LPCWSTR sync_root_path, const CF_CALLBACK_REGISTRATION* table,
                                             LPCVOID callback_context, ULONG connect_flags,
                                             CF_CONNECTION_KEY* connection_key);
using CfDisconnectSyncRootFn = HRESULT(WINAPI*)(CF_CONNECTION_KEY connection_key);
using CfCreatePlaceholdersFn = HRESULT(WINAPI*)(LPCWSTR base_directory_path, CF_PLACEHOLDER_CREATE_INFO* array,
                                                DWORD count, ULONG create_flags, PDWORD entries_processed);
using CfExecuteFn = HRESULT(WINAPI*)(const CF_OPERATION_INFO* info, CF_OPERATION_PARAMETERS* parameters);
using CfGetPlaceholderInfoFn = HRESULT(WINAPI*)(HANDLE file, CF_PLACEHOLDER_INFO_CLASS info_class, PVOID buffer,
                                                DWORD length, PDWORD returned_length);
using CfConvertToPlaceholderFn = HRESULT(WINAPI*)(HANDLE file, LPCVOID identity, DWORD identity_length,
                                                  ULONG convert_flags, CF_USN* convert_usn, LPOVERLAPPED overlapped);
using CfSetInSyncStateFn = HRESULT(WINAPI*)(HANDLE file, CF_IN_SYNC_STATE state, ULONG flags, CF_USN* usn);

// --- Layouts on x64 -------------------------------------------------------

#if defined(_WIN64)
static_assert(sizeof(CF_SYNC_REGISTRATION) == 72);
// A wrong member type or order shifts one of these offsets, so the build stops instead of the
// platform reading misplaced fields at run time.
static_assert(offsetof(CF_SYNC_REGISTRATION, ProviderName) == 8);
static_assert(offsetof(CF_SYNC_REGISTRATION, ProviderVersion) == 16);
static_assert(offsetof(CF_SYNC_REGISTRATION, SyncRootIdentity) == 24);
static_assert(offsetof(CF_SYNC_REGISTRATION, SyncRootIdentityLength) == 32);
static_assert(offsetof(CF_SYNC_REGISTRATION, FileIdentity) == 40);
static_assert(offsetof(CF_SYNC_REGISTRATION, FileIdentityLength) == 48);
static_assert(offsetof(CF_SYNC_REGISTRATION, ProviderId) == 52);

static_assert(sizeof(CF_SYNC_POLICIES) == 24);
static_assert(offsetof(CF_SYNC_POLICIES, Hydration) == 4);
static_assert(offsetof(CF_SYNC_POLICIES, Population) == 8);
static_assert(offsetof(CF_SYNC_POLICIES, InSync) == 12);
static_assert(offsetof(CF_SYNC_POLICIES, HardLink) == 16);
static_assert(offsetof(CF_SYNC_POLICIES, PlaceholderManagement) == 20);

// FILE_BASIC_INFO is checked too, because CF_FS_METADATA embeds it and every offset after it
// depends on its size.
static_assert(sizeof(FILE_BASIC_INFO) == 40);
static_assert(offsetof(FILE_BASIC_INFO, FileAttributes) == 32);
static_assert(sizeof(CF_FS_METADATA) == 48);
static_assert(offsetof(CF_FS_METADATA, FileSize) == 40);

static_assert(sizeof(CF_PLACEHOLDER_CREATE_INFO) == 88);
static_assert(offsetof(CF_PLACEHOLDER_CREATE_INFO, FsMetadata) == 8);
static_assert(offsetof(CF_PLACEHOLDER_CREATE_INFO, FileIdentity) == 56);
static_assert(offsetof(CF_PLACEHOLDER_CREATE_INFO, FileIdentityLength) == 64);
static_assert(offsetof(CF_PLACEHOLDER_CREATE_INFO, Flags) == 68);
static_assert(offsetof(CF_PLACEHOLDER_CREATE_INFO, Result) == 72);
static_assert(offsetof(CF_PLACEHOLDER_CREATE_INFO, CreateUsn) == 80);

// The fixed part ends at 60, where FileIdentity begins. The whole-struct size is not checked
// because the trailing array makes it meaningless.
static_assert(offsetof(CF_PLACEHOLDER_STANDARD_INFO, PinState) == 32);
static_assert(offsetof(CF_PLACEHOLDER_STANDARD_INFO, InSyncState) == 36);
static_assert(offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileId) == 40);
static_assert(offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentityLength) == 56);
static_assert(offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentity) == 60);

static_assert(sizeof(CF_CALLBACK_INFO) == 152);
static_assert(offsetof(CF_CALLBACK_INFO, ConnectionKey) == 8);
static_assert(offsetof(CF_CALLBACK_INFO, CallbackContext) == 16);
static_assert(offsetof(CF_CALLBACK_INFO, VolumeGuidName) == 24);
static_assert(offsetof(CF_CALLBACK_INFO, VolumeDosName) == 32);
static_assert(offsetof(CF_CALLBACK_INFO, VolumeSerialNumber) == 40);
static_assert(offsetof(CF_CALLBACK_INFO, SyncRootFileId) == 48);
static_assert(offsetof(CF_CALLBACK_INFO, SyncRootIdentity) == 56);
static_assert(offsetof(CF_CALLBACK_INFO, SyncRootIdentityLength) == 64);
static_assert(offsetof(CF_CALLBACK_INFO, FileId) == 72);
static_assert(offsetof(CF_CALLBACK_INFO, FileSize) == 80);
static_assert(offsetof(CF_CALLBACK_INFO, FileIdentity) == 88);
static_assert(offsetof(CF_CALLBACK_INFO, FileIdentityLength) == 96);
static_assert(offsetof(CF_CALLBACK_INFO, NormalizedPath) == 104);
static_assert(offsetof(CF_CALLBACK_INFO, TransferKey) == 112);
static_assert(offsetof(CF_CALLBACK_INFO, PriorityHint) == 120);
static_assert(offsetof(CF_CALLBACK_INFO, CorrelationVector) == 128);
static_assert(offsetof(CF_CALLBACK_INFO, ProcessInfo) == 136);
static_assert(offsetof(CF_CALLBACK_INFO, RequestKey) == 144);

// The 64 bytes are 8 for ParamSize with its padding plus 56 for the FetchData member.
static_assert(sizeof(CF_CALLBACK_PARAMETERS) == 64);
static_assert(offsetof(CF_CALLBACK_PARAMETERS, FetchData) == 8);
static_assert(offsetof(CF_CALLBACK_PARAMETERS, FetchData.RequiredFileOffset) == 16);
static_assert(offsetof(CF_CALLBACK_PARAMETERS, FetchData.RequiredLength) == 24);
static_assert(offsetof(CF_CALLBACK_PARAMETERS, FetchData.OptionalFileOffset) == 32);
static_assert(offsetof(CF_CALLBACK_PARAMETERS, FetchData.OptionalLength) == 40);
static_assert(offsetof(CF_CALLBACK_PARAMETERS, FetchPlaceholders.Pattern) == 16);
static_assert(offsetof(CF_CALLBACK_PARAMETERS, CloseCompletion.Flags) == 8);

// Each table entry is 16 bytes, so the array passed to CfConnectSyncRoot has that stride.
static_assert(sizeof(CF_CALLBACK_REGISTRATION) == 16);
static_assert(offsetof(CF_CALLBACK_REGISTRATION, Callback) == 8);

static_assert(sizeof(CF_OPERATION_INFO) == 48);
static_assert(offsetof(CF_OPERATION_INFO, Type) == 4);
static_assert(offsetof(CF_OPERATION_INFO, ConnectionKey) == 8);
static_assert(offsetof(CF_OPERATION_INFO, TransferKey) == 16);
static_assert(offsetof(CF_OPERATION_INFO, CorrelationVector) == 24);
static_assert(offsetof(CF_OPERATION_INFO, SyncStatus) == 32);
static_assert(offsetof(CF_OPERATION_INFO, RequestKey) == 40);

// The 48 bytes are ParamSize padded to 8 plus the 40-byte RetrieveData member.
static_assert(sizeof(CF_OPERATION_PARAMETERS) == 48);
static_assert(offsetof(CF_OPERATION_PARAMETERS, TransferData.Flags) == 8);
static_assert(offsetof(CF_OPERATION_PARAMETERS, TransferData.CompletionStatus) == 12);
static_assert(offsetof(CF_OPERATION_PARAMETERS, TransferData.Buffer) == 16);
static_assert(offsetof(CF_OPERATION_PARAMETERS, TransferData.Offset) == 24);
static_assert(offsetof(CF_OPERATION_PARAMETERS, TransferData.Length) == 32);
static_assert(offsetof(CF_OPERATION_PARAMETERS, TransferPlaceholders.CompletionStatus) == 12);
static_assert(offsetof(CF_OPERATION_PARAMETERS, TransferPlaceholders.PlaceholderTotalCount) == 16);
static_assert(offsetof(CF_OPERATION_PARAMETERS, TransferPlaceholders.PlaceholderArray) == 24);
static_assert(offsetof(CF_OPERATION_PARAMETERS, TransferPlaceholders.PlaceholderCount) == 32);
static_assert(offsetof(CF_OPERATION_PARAMETERS, TransferPlaceholders.EntriesProcessed) == 36);
#endif

}  // namespace plenda::cfapi

#endif  // PLENDA_PLATFORM_WINDOWS_CFAPI_DECLARATIONS_H_
