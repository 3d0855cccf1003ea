#pragma once

// Listing a folder of the machine's drives (FindFirstFileA, FindNextFileA, FindClose) and
// the C runtime's _access and _stat64i32 (included by win32.h).
//
// A search names a folder and a last component with the wildcards * and ? (no wildcard:
// that one name), matched without regard to case. It lists ".", ".." (not in a drive's
// root folder), then the folder's entries in NTFS order: by their upper-cased names,
// byte by byte. A folder that does not exist fails with ERROR_PATH_NOT_FOUND, a search
// that finds nothing with ERROR_FILE_NOT_FOUND; the end is ERROR_NO_MORE_FILES. Search
// handles are in the machine's handle table until FindClose.

#include <cstdint>

inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAA = WIN32_FIND_DATAA*;

HANDLE FindFirstFileA(LPCSTR file_name, LPWIN32_FIND_DATAA find_data);
BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA find_data);
BOOL FindClose(HANDLE find);

// The C runtime: 0 when the path exists (mode 0) and allows the access asked for (2
// write, 4 read, 6 both); -1 with errno ENOENT or EACCES (EINVAL for another mode).
int _access(const char* path, int mode);

inline constexpr unsigned short _S_IFMT = 0xF000;
inline constexpr unsigned short _S_IFDIR = 0x4000;
inline constexpr unsigned short _S_IFREG = 0x8000;

// The C runtime's file status with 64-bit times and a 32-bit size. The time fields are
// named with a 64 suffix here (the C library of this platform reserves st_atime and its
// kin as macros); nothing of the product reads them.
struct _stat64i32 {
  uint32_t st_dev;
  uint16_t st_ino;
  uint16_t st_mode;
  int16_t st_nlink;
  int16_t st_uid;
  int16_t st_gid;
  uint32_t st_rdev;
  int32_t st_size;
  int64_t st_atime64;
  int64_t st_mtime64;
  int64_t st_ctime64;
};

// 0 and the status of the file or folder; -1 with errno ENOENT when nothing is there.
int _stat64i32(const char* path, struct _stat64i32* buffer);
