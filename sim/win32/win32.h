#pragma once

// The Win32 subset the product calls, declared for the simulated machine: Windows names,
// Windows signatures and the x64 layouts of every structure (checked below). Everything
// here acts on the current simulated machine (sim/machine/machine.h).
//
// Conventions that differ from the Windows SDK headers and matter to callers:
// - WCHAR is char16_t (16-bit, as on Windows); wide texts are std::basic_string<WCHAR>.
// - Constants are typed constexpr values, not macros; no short macros exist here.
// - Narrow ("A") functions and CP_ACP treat text as UTF-8: the simulated machine's ANSI
//   code page is UTF-8.

#include <cstddef>
#include <cstdint>

#include "sim/win32/guid_types.h"

// ---------------------------------------------------------------------------------------
// Scalar types
// ---------------------------------------------------------------------------------------

using BOOL = int32_t;
using BOOLEAN = uint8_t;
using BYTE = uint8_t;
using CHAR = char;
using WCHAR = char16_t;
using WORD = uint16_t;
using SHORT = int16_t;
using USHORT = uint16_t;
using INT = int32_t;
using UINT = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using DWORD64 = uint64_t;
using ULONG_PTR = uint64_t;
using LONG_PTR = int64_t;
using DWORD_PTR = uint64_t;
using SIZE_T = uint64_t;

using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using HWND = HANDLE;
using HGLOBAL = HANDLE;
using HDEVINFO = PVOID;

using PBYTE = BYTE*;
using LPBYTE = BYTE*;
using PDWORD = DWORD*;
using LPDWORD = DWORD*;
using PLONG = LONG*;
using PULONG = ULONG*;
using LPSTR = CHAR*;
using LPCSTR = const CHAR*;
using PSTR = CHAR*;
using PCSTR = const CHAR*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using LPCCH = const CHAR*;
using LPCWCH = const WCHAR*;
using LPBOOL = BOOL*;

using DEVPROPID = ULONG;
using DEVPROPTYPE = ULONG;
using PDEVPROPTYPE = DEVPROPTYPE*;

// TRUE and FALSE (int, as BOOL) are in guid_types.h, shared with the simulated kernel.
inline constexpr DWORD MAX_PATH = 260;
inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD MAXDWORD = 0xFFFFFFFF;

// The pseudo value for "no handle" (all bits set).
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

// ---------------------------------------------------------------------------------------
// Structures (x64 layouts)
// ---------------------------------------------------------------------------------------


struct DEVPROPKEY {
  GUID fmtid;
  DEVPROPID pid;
};

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME*;

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

struct STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOA = STARTUPINFOA*;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;
  WCHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_W = SP_DEVICE_INTERFACE_DETAIL_DATA_W*;

static_assert(sizeof(GUID) == 16);
static_assert(sizeof(DEVPROPKEY) == 20 && offsetof(DEVPROPKEY, pid) == 16);
static_assert(sizeof(LARGE_INTEGER) == 8);
static_assert(sizeof(FILETIME) == 8 && sizeof(SYSTEMTIME) == 16);
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24 && offsetof(SECURITY_ATTRIBUTES, bInheritHandle) == 16);
static_assert(sizeof(OVERLAPPED) == 32);
static_assert(offsetof(OVERLAPPED, InternalHigh) == 8 && offsetof(OVERLAPPED, Offset) == 16 &&
              offsetof(OVERLAPPED, OffsetHigh) == 20 && offsetof(OVERLAPPED, hEvent) == 24);
static_assert(sizeof(STARTUPINFOA) == 104);
static_assert(offsetof(STARTUPINFOA, dwFlags) == 60 && offsetof(STARTUPINFOA, wShowWindow) == 64 &&
              offsetof(STARTUPINFOA, hStdInput) == 80 && offsetof(STARTUPINFOA, hStdOutput) == 88 &&
              offsetof(STARTUPINFOA, hStdError) == 96);
static_assert(sizeof(PROCESS_INFORMATION) == 24 && offsetof(PROCESS_INFORMATION, dwProcessId) == 16);
static_assert(sizeof(SP_DEVINFO_DATA) == 32 && offsetof(SP_DEVINFO_DATA, ClassGuid) == 4 &&
              offsetof(SP_DEVINFO_DATA, DevInst) == 20 && offsetof(SP_DEVINFO_DATA, Reserved) == 24);
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32 &&
              offsetof(SP_DEVICE_INTERFACE_DATA, InterfaceClassGuid) == 4 &&
              offsetof(SP_DEVICE_INTERFACE_DATA, Flags) == 20 &&
              offsetof(SP_DEVICE_INTERFACE_DATA, Reserved) == 24);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8 &&
              offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == 4);

// ---------------------------------------------------------------------------------------
// Error codes
// ---------------------------------------------------------------------------------------

inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD NO_ERROR = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_WRITE_PROTECT = 19;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_BAD_NETPATH = 53;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_NO_DATA = 232;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_IO_INCOMPLETE = 996;
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_NOACCESS = 998;
inline constexpr DWORD ERROR_INVALID_FLAGS = 1004;
inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr DWORD ERROR_IO_DEVICE = 1117;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
inline constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;
inline constexpr DWORD ERROR_NO_SUCH_DEVICE_INTERFACE = 0xE0000221;

// ---------------------------------------------------------------------------------------
// Errors, handles, memory
// ---------------------------------------------------------------------------------------

// The calling thread's last error.
DWORD GetLastError();
void SetLastError(DWORD error);

inline constexpr DWORD HANDLE_FLAG_INHERIT = 0x1;

// Closes a handle of the machine's handle table. A device information set (HDEVINFO) is
// not a handle here, as on Windows: ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE object);
// Only HANDLE_FLAG_INHERIT is supported.
BOOL SetHandleInformation(HANDLE object, DWORD mask, DWORD flags);

inline constexpr UINT GMEM_FIXED = 0x0000;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;
inline constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;

// Fixed memory only (the result is the memory's address); GMEM_MOVEABLE fails with
// ERROR_INVALID_PARAMETER. GlobalFree returns null on success.
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
HGLOBAL GlobalFree(HGLOBAL memory);

// ---------------------------------------------------------------------------------------
// Events, waits, overlapped results, time
// ---------------------------------------------------------------------------------------

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// Unnamed events only (a name fails with ERROR_NOT_SUPPORTED).
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                    LPCWSTR name);
BOOL SetEvent(HANDLE event);
// Waits on an event, a process or a thread. Under the machine's virtual time a finite
// wait never blocks: when the object is not signalled the clock jumps to the deadline.
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
// The overlapped request must carry an event (hEvent); the file handle is not waited on.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytes_transferred,
                         BOOL wait);

void Sleep(DWORD milliseconds);
DWORD GetTickCount();
ULONGLONG GetTickCount64();
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
void GetSystemTimeAsFileTime(LPFILETIME time);
void GetSystemTime(LPSYSTEMTIME time);
// Local time in the host's time zone.
void GetLocalTime(LPSYSTEMTIME time);

// ---------------------------------------------------------------------------------------
// The processor
// ---------------------------------------------------------------------------------------

// The compiler's CPUID intrinsic: EAX, EBX, ECX, EDX of leaf function_id into cpu_info.
// Leaf 0x80000000 reports 0x80000004 as the highest extended leaf; leaves 0x80000002 to
// 0x80000004 carry the machine's processor brand string (48 bytes, NUL padded); every
// other leaf reads as zeros. Cannot fail; not journaled.
void __cpuid(int cpu_info[4], int function_id);

// ---------------------------------------------------------------------------------------
// Files and standard handles
// ---------------------------------------------------------------------------------------

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD FILE_READ_DATA = 0x0001;
inline constexpr DWORD FILE_WRITE_DATA = 0x0002;
inline constexpr DWORD FILE_APPEND_DATA = 0x0004;

inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

inline constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
inline constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
inline constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

// Drive paths ("C:\dir\file", forward slashes too, "\\?\C:\..." as well) name files under
// the machine's root; device interface paths ("\\?\...") name the machine's devices.
// Every open obeys the share modes of the opens before it (ERROR_SHARING_VIOLATION).
// Folders cannot be opened (ERROR_ACCESS_DENIED).
HANDLE CreateFileA(LPCSTR file_name, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security_attributes, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);
HANDLE CreateFileW(LPCWSTR file_name, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security_attributes, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);
// Synchronous transfers only: an OVERLAPPED argument fails with ERROR_INVALID_PARAMETER.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read,
              LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written,
               LPOVERLAPPED overlapped);
DWORD SetFilePointer(HANDLE file, LONG distance_low, PLONG distance_high, DWORD move_method);
BOOL FlushFileBuffers(HANDLE file);
// MOVEFILE_REPLACE_EXISTING, MOVEFILE_COPY_ALLOWED and MOVEFILE_WRITE_THROUGH (the folder
// is synced after the rename). A source open without FILE_SHARE_DELETE gives
// ERROR_SHARING_VIOLATION; a target that is open gives ERROR_ACCESS_DENIED.
BOOL MoveFileExW(LPCWSTR existing_file_name, LPCWSTR new_file_name, DWORD flags);
BOOL DeleteFileW(LPCWSTR file_name);

// STD_OUTPUT_HANDLE and STD_ERROR_HANDLE move the process's file descriptor 1 or 2 onto
// the file behind the handle; a handle without a file behind it (INVALID_HANDLE_VALUE
// among them) sends that output nowhere.
BOOL SetStdHandle(DWORD std_handle, HANDLE handle);
HANDLE GetStdHandle(DWORD std_handle);

// ---------------------------------------------------------------------------------------
// Device I/O control (served devices: sim/win32/device_io.h)
// ---------------------------------------------------------------------------------------

inline constexpr DWORD ERROR_DEV_NOT_EXIST = 55;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;

inline constexpr DWORD FILE_DEVICE_CONTROLLER = 0x00000004;
inline constexpr DWORD IOCTL_SCSI_BASE = FILE_DEVICE_CONTROLLER;

inline constexpr DWORD METHOD_BUFFERED = 0;
inline constexpr DWORD METHOD_IN_DIRECT = 1;
inline constexpr DWORD METHOD_OUT_DIRECT = 2;
inline constexpr DWORD METHOD_NEITHER = 3;

inline constexpr DWORD FILE_ANY_ACCESS = 0;
inline constexpr DWORD FILE_READ_ACCESS = 1;
inline constexpr DWORD FILE_WRITE_ACCESS = 2;

// A control code: device type in bits 16-31, required access in 14-15, function in 2-13,
// transfer method in 0-1.
constexpr DWORD CTL_CODE(DWORD device_type, DWORD function, DWORD method, DWORD access) {
  return (device_type << 16) | (access << 14) | (function << 2) | method;
}

// IOCTL_MINIPORT_PROCESS_SERVICE_IRP is in guid_types.h, shared with the simulated kernel.
static_assert(IOCTL_MINIPORT_PROCESS_SERVICE_IRP ==
              CTL_CODE(IOCTL_SCSI_BASE, 0x040E, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS));

// A control request to a device that a stand-in serves; other handles fail with
// ERROR_INVALID_FUNCTION. The handle must have the access the code's access bits name
// (ERROR_ACCESS_DENIED). On a handle opened with FILE_FLAG_OVERLAPPED and with an
// OVERLAPPED that carries an event, a request the device does not finish at once fails
// with ERROR_IO_PENDING and completes later (GetOverlappedResult); otherwise the call
// waits for the completion and bytes_returned must not be null. Buffers are copied as
// METHOD_BUFFERED does: the output buffer receives the device's answer on success only.
// Requests on a handle whose device has gone fail with ERROR_DEVICE_NOT_CONNECTED.
BOOL DeviceIoControl(HANDLE device, DWORD io_control_code, LPVOID in_buffer, DWORD in_buffer_size,
                     LPVOID out_buffer, DWORD out_buffer_size, LPDWORD bytes_returned,
                     LPOVERLAPPED overlapped);

// ---------------------------------------------------------------------------------------
// Shell folders
// ---------------------------------------------------------------------------------------

inline constexpr int CSIDL_PROGRAM_FILES = 0x0026;

// CSIDL_PROGRAM_FILES only: "C:\Program Files". Other folders fail (FALSE).
BOOL SHGetSpecialFolderPathA(HWND owner, LPSTR path, int csidl, BOOL create);

// ---------------------------------------------------------------------------------------
// Pipes and processes
// ---------------------------------------------------------------------------------------

inline constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
inline constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;
inline constexpr WORD SW_HIDE = 0;

// An anonymous pipe with a buffer of `size` bytes (4096 when 0). Writes block while the
// buffer is full; reads fail with ERROR_BROKEN_PIPE once the buffer is empty and no
// write end is left.
BOOL CreatePipe(PHANDLE read_pipe, PHANDLE write_pipe, LPSECURITY_ATTRIBUTES attributes,
                DWORD size);
// Runs one of the machine's fake programs (never a program of the host). A program name
// that the machine does not know fails with ERROR_FILE_NOT_FOUND. With inherit_handles
// the child holds every inheritable handle until it ends.
BOOL CreateProcessA(LPCSTR application_name, LPSTR command_line,
                    LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles,
                    DWORD creation_flags, LPVOID environment, LPCSTR current_directory,
                    LPSTARTUPINFOA startup_info, LPPROCESS_INFORMATION process_information);

// The C runtime's system(): runs the command line's program among the machine's fake
// programs and returns its exit code; 9009 (the command interpreter's "not recognized")
// for an unknown program; nonzero for a null command. The redirections ">nul", "1>nul",
// "2>nul" and "2>&1" are understood; other output goes to standard output.
int crt_system(const char* command);

// ---------------------------------------------------------------------------------------
// Text conversion
// ---------------------------------------------------------------------------------------

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

// CP_UTF8 (and CP_ACP, which is UTF-8 here). Invalid input becomes U+FFFD, one for each
// maximal ill-formed part, unless MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS is given
// (then ERROR_NO_UNICODE_TRANSLATION). A length of -1 includes the terminator; a length
// of 0 fails with ERROR_INVALID_PARAMETER; an output size of 0 asks for the size.
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCCH multi_byte, int multi_byte_count,
                        LPWSTR wide, int wide_count);
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWCH wide, int wide_count,
                        LPSTR multi_byte, int multi_byte_count, LPCCH default_char,
                        LPBOOL used_default_char);

// ---------------------------------------------------------------------------------------
// SetupAPI over the machine's device tree
// ---------------------------------------------------------------------------------------

inline constexpr DWORD DIGCF_DEFAULT = 0x01;
inline constexpr DWORD DIGCF_PRESENT = 0x02;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x04;
inline constexpr DWORD DIGCF_PROFILE = 0x08;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

inline constexpr DWORD SPINT_ACTIVE = 0x1;
inline constexpr DWORD SPINT_DEFAULT = 0x2;
inline constexpr DWORD SPINT_REMOVED = 0x4;

inline constexpr DWORD DIODI_NO_ADD = 0x1;
inline constexpr DWORD DIOD_INHERIT_CLASSDRVS = 0x2;
inline constexpr DWORD DIOD_CANCEL_REMOVE = 0x4;

inline constexpr DEVPROPTYPE DEVPROP_TYPE_UINT32 = 0x00000007;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_STRING = 0x00000012;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_STRING_LIST = 0x00002012;

inline constexpr GUID GUID_DEVINTERFACE_DISK = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr GUID GUID_DEVINTERFACE_STORAGEPORT = {
    0x2ACCFE60, 0xC130, 0x11D2, {0xB0, 0x82, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

inline constexpr DEVPROPKEY DEVPKEY_Device_DeviceDesc = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 2};
inline constexpr DEVPROPKEY DEVPKEY_Device_HardwareIds = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 3};
inline constexpr DEVPROPKEY DEVPKEY_Device_FriendlyName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};
inline constexpr DEVPROPKEY DEVPKEY_Device_LocationInfo = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 15};
inline constexpr DEVPROPKEY DEVPKEY_Device_PDOName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 16};
inline constexpr DEVPROPKEY DEVPKEY_Device_DriverDesc = {
    {0xA8B865DD, 0x2E3D, 0x4094, {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}}, 4};
inline constexpr DEVPROPKEY DEVPKEY_Device_DriverInfPath = {
    {0xA8B865DD, 0x2E3D, 0x4094, {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}}, 5};
inline constexpr DEVPROPKEY DEVPKEY_Device_Parent = {
    {0x4340A6C5, 0x93FA, 0x4706, {0x97, 0x2C, 0x7B, 0x64, 0x80, 0x08, 0xA5, 0xA7}}, 8};
inline constexpr DEVPROPKEY DEVPKEY_Device_InstanceId = {
    {0x78C34FC8, 0x104A, 0x4ACA, {0x9E, 0xA4, 0x52, 0x4D, 0x52, 0x99, 0x6E, 0x57}}, 256};

// Interface sets (DIGCF_DEVICEINTERFACE with an interface class) and setup-class sets; an
// enumerator narrows the set to instance ids that begin with "<enumerator>\".
HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, PCWSTR enumerator, HWND parent,
                              DWORD flags);
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* class_guid, HWND parent);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO device_info_set);
BOOL SetupDiEnumDeviceInfo(HDEVINFO device_info_set, DWORD member_index,
                           PSP_DEVINFO_DATA device_info_data);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data,
                                 const GUID* interface_class_guid, DWORD member_index,
                                 PSP_DEVICE_INTERFACE_DATA device_interface_data);
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO device_info_set,
                                      PSP_DEVICE_INTERFACE_DATA device_interface_data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                      DWORD detail_size, PDWORD required_size,
                                      PSP_DEVINFO_DATA device_info_data);
BOOL SetupDiGetDevicePropertyW(HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data,
                               const DEVPROPKEY* property_key, DEVPROPTYPE* property_type,
                               PBYTE buffer, DWORD buffer_size, PDWORD required_size,
                               DWORD flags);
BOOL SetupDiOpenDeviceInterfaceW(HDEVINFO device_info_set, PCWSTR device_path, DWORD open_flags,
                                 PSP_DEVICE_INTERFACE_DATA device_interface_data);
BOOL SetupDiOpenDeviceInfoW(HDEVINFO device_info_set, PCWSTR device_instance_id, HWND parent,
                            DWORD open_flags, PSP_DEVINFO_DATA device_info_data);

#include "sim/win32/win32_storage.h"  // storage stack: control codes and records of controllers, disks, volumes
#include "sim/win32/win32_service.h"  // service host: SCM, threads, console, windows, device notifications
#include "sim/win32/win32_find.h"     // folder listings, the C runtime's _access and _stat64i32
