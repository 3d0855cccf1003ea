#pragma once

// COM and WMI of the Win32 subset (included by win32_storage.h): apartments, process
// security, BSTR, SAFEARRAY and VARIANT, and the WMI locator, services, enumerator and
// class objects of ROOT\CIMV2 and ROOT\WMI, with only the interface methods the product
// calls. x64 layouts.

#include <cstddef>
#include <cstdint>

using HRESULT = int32_t;
using OLECHAR = WCHAR;
using BSTR = OLECHAR*;
using VARTYPE = uint16_t;
using CIMTYPE = LONG;
using REFIID = const GUID&;
using REFCLSID = const GUID&;
using PSECURITY_DESCRIPTOR = void*;
using RPC_AUTH_IDENTITY_HANDLE = void*;
struct SOLE_AUTHENTICATION_SERVICE;

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
inline constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119);
inline constexpr HRESULT WBEM_S_FALSE = 1;
inline constexpr HRESULT WBEM_E_FAILED = static_cast<HRESULT>(0x80041001);
inline constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002);
inline constexpr HRESULT WBEM_E_ACCESS_DENIED = static_cast<HRESULT>(0x80041003);
inline constexpr HRESULT WBEM_E_TYPE_MISMATCH = static_cast<HRESULT>(0x80041005);
inline constexpr HRESULT WBEM_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80041008);
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100E);
inline constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010);
inline constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017);
inline constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = static_cast<HRESULT>(0x80041018);
inline constexpr HRESULT WBEM_E_INVALID_METHOD = static_cast<HRESULT>(0x8004102E);

inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD RPC_C_AUTHN_NONE = 0;
inline constexpr DWORD RPC_C_AUTHN_WINNT = 10;
inline constexpr DWORD RPC_C_AUTHZ_NONE = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr DWORD EOAC_NONE = 0;

inline constexpr LONG WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
inline constexpr LONG WBEM_FLAG_FORWARD_ONLY = 0x20;
inline constexpr LONG WBEM_INFINITE = -1;  // 0xFFFFFFFF

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_ARRAY = 0x2000;

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};
struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};
static_assert(sizeof(SAFEARRAY) == 32 && offsetof(SAFEARRAY, pvData) == 16);

inline constexpr GUID CLSID_WbemLocator = {
    0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
inline constexpr GUID IID_IWbemLocator = {
    0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
inline constexpr GUID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    int16_t boolVal;
    BYTE bVal;
    BSTR bstrVal;
    SAFEARRAY* parray;
    void* byref;
    struct {
      void* pvRecord;
      void* pRecInfo;
    } record;
  };
};
static_assert(sizeof(VARIANT) == 24 && offsetof(VARIANT, bstrVal) == 8);

// A BSTR is the text after a 4-byte byte count, ended by a zero.
BSTR SysAllocString(const OLECHAR* text);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
void VariantInit(VARIANT* value);
// Frees what the VARIANT holds (a BSTR, a SAFEARRAY) and leaves it VT_EMPTY.
HRESULT VariantClear(VARIANT* value);

// One-dimensional arrays of VT_UI1 only (E_INVALIDARG otherwise): the elements are a block
// of exactly their size, so a read past the end is one past the allocation.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds);
HRESULT SafeArrayDestroy(SAFEARRAY* array);
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound);

struct IWbemContext;
struct IWbemServices;
struct IEnumWbemClassObject;
struct IWbemClassObject;

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

struct IWbemLocator : IUnknown {
  virtual HRESULT ConnectServer(const BSTR network_resource, const BSTR user, const BSTR password, const BSTR locale,
                                LONG security_flags, const BSTR authority, IWbemContext* context,
                                IWbemServices** services) = 0;
};

struct IWbemCallResult;

struct IWbemServices : IUnknown {
  virtual HRESULT ExecQuery(const BSTR query_language, const BSTR query, LONG flags, IWbemContext* context,
                            IEnumWbemClassObject** result) = 0;
  // The class object of a class of the namespace; WBEM_E_NOT_FOUND for another name.
  virtual HRESULT GetObject(const BSTR object_path, LONG flags, IWbemContext* context, IWbemClassObject** object,
                            IWbemCallResult** call_result) = 0;
  // The instances of a class; WBEM_E_INVALID_CLASS for another name.
  virtual HRESULT CreateInstanceEnum(const BSTR class_name, LONG flags, IWbemContext* context,
                                     IEnumWbemClassObject** result) = 0;
  // Runs a method of the instance at `object_path` (its __RelPath) with the in-parameters
  // object of GetMethod; the out-parameters object is the caller's.
  virtual HRESULT ExecMethod(const BSTR object_path, const BSTR method_name, LONG flags, IWbemContext* context,
                             IWbemClassObject* in_params, IWbemClassObject** out_params,
                             IWbemCallResult** call_result) = 0;
};

struct IEnumWbemClassObject : IUnknown {
  // S_OK with `count` objects, WBEM_S_FALSE with fewer (none at the end).
  virtual HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) = 0;
};

struct IWbemClassObject : IUnknown {
  // A property's value (VT_BSTR, VT_I4 or VT_NULL); WBEM_E_NOT_FOUND for a name the
  // class does not have (the VARIANT untouched).
  virtual HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) = 0;
  // Sets a property of an in-parameters object: WBEM_E_NOT_FOUND for a name the method
  // does not take, WBEM_E_TYPE_MISMATCH for a VARIANT type it does not take. Other
  // objects are read only (WBEM_E_ACCESS_DENIED).
  virtual HRESULT Put(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE type) = 0;
  // On a class object: a new object of the method's in-parameters (and out-parameters
  // when asked), each the caller's. WBEM_E_NOT_FOUND for a method the class lacks.
  virtual HRESULT GetMethod(LPCWSTR name, LONG flags, IWbemClassObject** in_signature,
                            IWbemClassObject** out_signature) = 0;
};

// COM for the calling thread: S_OK, S_FALSE when it already is in that apartment,
// RPC_E_CHANGED_MODE when it is in the other one. Each success needs a CoUninitialize.
HRESULT CoInitializeEx(LPVOID reserved, DWORD co_init);
void CoUninitialize();
// The process's COM security: once while COM stays initialised in the process; later
// calls answer RPC_E_TOO_LATE. CO_E_NOTINITIALIZED on a thread without COM.
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR security_descriptor, LONG auth_services_count,
                             SOLE_AUTHENTICATION_SERVICE* auth_services, void* reserved1, DWORD authn_level,
                             DWORD imp_level, void* auth_list, DWORD capabilities, void* reserved3);
// Only CLSID_WbemLocator (in process) is registered.
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD class_context, REFIID iid, LPVOID* object);
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authn_service, DWORD authz_service, OLECHAR* server_principal_name,
                          DWORD authn_level, DWORD imp_level, RPC_AUTH_IDENTITY_HANDLE auth_info, DWORD capabilities);
