/*
 * Reads machine attributes from WMI, one complete COM session per call. get_sysinfo turns a key
 * into a class and a property, wmi_query starts COM, runs the query and walks the objects, and
 * read_property turns each VARIANT into text. wmi_connect supplies the two interfaces in between
 * and shares the duty of ending COM: when it fails it has already done so, and when it succeeds
 * that is left to wmi_query. Interfaces have to be released before CoUninitialize on each path
 * out.
 */
#include "kavriserver/platform/system_info.h"

#include <spdlog/spdlog.h>

#include "kavriserver/platform/text_conv.h"

namespace kavri {

namespace {

// A BSTR made from UTF-8 text; freed when the object goes.
class Bstr {
 public:
  // SysAllocString makes its own copy, so the temporary wide string may go at the end of this
  // expression.
  explicit Bstr(const std::string& text) : value_(SysAllocString(to_wide(text.c_str(), CP_UTF8).c_str())) {}
  ~Bstr() { SysFreeString(value_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return value_; }

 private:
  BSTR value_;
};

// The signed value makes the log show a failing HRESULT as a negative hex number: 0x80004005 is
// printed as 0x-7fffbffb.
int32_t code(HRESULT hr) { return static_cast<int32_t>(hr); }

// The value of one object's property into *out; false when it is missing or of a type
// that is no text, null or 32-bit integer (the VARIANT is read only by its type).
bool read_property(IWbemClassObject* object, const WCHAR* property, std::string* out) {
  VARIANT value;
  VariantInit(&value);
  const HRESULT hr = object->Get(property, 0, &value, nullptr, nullptr);
  if (FAILED(hr)) {
    spdlog::error("Failed to get property {}. Error code = 0x{:x}", to_narrow(property, CP_UTF8), code(hr));
    return false;
  }
  bool ok = true;
  switch (value.vt) {
    case VT_BSTR: {
      // A BSTR carries its length, and SysStringLen gives 0 for a null one, so a null pointer
      // reads as empty text. to_narrow then stops at the first zero character.
      const WideString text(value.bstrVal, SysStringLen(value.bstrVal));
      *out = to_narrow(text.c_str(), CP_UTF8);
      break;
    }
    case VT_NULL:
    case VT_EMPTY:
      out->clear();
      break;
    case VT_I4:
      *out = std::to_string(value.lVal);
      break;
    default:
      spdlog::error("Property {} is of type {}, not text", to_narrow(property, CP_UTF8), value.vt);
      ok = false;
      break;
  }
  // Frees the BSTR or other resource the VARIANT holds, also for a type that was refused above.
  VariantClear(&value);
  return ok;
}

}  // namespace

int get_sysinfo(std::string* out, std::string key) {
  std::string cls = "Win32_ComputerSystem";
  // Keys outside the table keep this default, with the class above: "Name" is read as
  // Win32_ComputerSystem.Name.
  std::string property = key;
  if (key == "sys_vendor") {
    property = "Manufacturer";
  } else if (key == "product_name") {
    property = "Model";
  } else if (key == "product_version") {
    cls = "Win32_ComputerSystemProduct";
    property = "Version";
  } else if (key == "bios_version") {
    cls = "Win32_BIOS";
    property = "SMBIOSBIOSVersion";
  }
  const WideString wide_property = to_wide(property.c_str(), CP_UTF8);
  const WideString name_space = to_wide("ROOT\\CIMV2", CP_UTF8);
  if (wmi_query(name_space.c_str(), wide_property.c_str(), cls, out) < 0) {
    spdlog::error("Failed to get sysinfo {} error: {}", key, GetLastError());
    return -1;
  }
  return 0;
}

int wmi_query(const WCHAR* name_space, const WCHAR* property, std::string cls, std::string* out) {
  // A success, S_FALSE for an already initialised thread included, has to be paired with one
  // CoUninitialize. A failure must not be, so the return below makes no such call.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    spdlog::error("Failed to initialize COM library. Error code = 0x{0:x}", code(hr));
    return -1;
  }
  hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                            nullptr, EOAC_NONE, nullptr);
  // Another part of the process set the security already: the connection still works.
  if (FAILED(hr) && hr != RPC_E_TOO_LATE) {
    spdlog::error("Failed to initialize security. Error code = 0x{0:x}", code(hr));
    CoUninitialize();
    return -1;
  }
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  // No CoUninitialize here: wmi_connect has made that call before it returns -1, and a second one
  // would unbalance the thread's count.
  if (wmi_connect(&locator, &services, name_space) != 0) return -1;

  IEnumWbemClassObject* results = nullptr;
  {
    const Bstr language("WQL");
    const Bstr query("SELECT * FROM " + cls);
    // With WBEM_FLAG_RETURN_IMMEDIATELY the call does not wait for the objects; the waiting
    // happens in Next. The two strings are needed only for the call and are freed at the end of
    // this block.
    hr = services->ExecQuery(language.get(), query.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                             nullptr, &results);
  }
  if (FAILED(hr)) {
    spdlog::error("Query for operating system name failed.. Error code = 0x{0:x}", code(hr));
    services->Release();
    locator->Release();
    CoUninitialize();
    return -1;
  }
  int rc = 0;
  while (results != nullptr) {
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    results->Next(WBEM_INFINITE, 1, &object, &returned);
    if (returned == 0 || object == nullptr) break;
    // A failed read leaves *out alone, so after -1 it still holds the value of an earlier object,
    // or the caller's own text if there was none.
    const bool ok = read_property(object, property, out);
    object->Release();
    if (!ok) {
      rc = -1;
      break;
    }
  }
  services->Release();
  locator->Release();
  if (results != nullptr) results->Release();
  CoUninitialize();
  return rc;
}

// The calling thread must have initialised COM, since each failure path here ends it on the
// caller's behalf.
int wmi_connect(IWbemLocator** locator, IWbemServices** services, const WCHAR* name_space) {
  *locator = nullptr;
  *services = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<LPVOID*>(locator));
  if (FAILED(hr)) {
    spdlog::error("Failed to create IWbemLocator object. Error code = 0x{0:x}", code(hr));
    *locator = nullptr;
    CoUninitialize();
    return -1;
  }
  {
    const BSTR resource = SysAllocString(name_space);
    hr = (*locator)->ConnectServer(resource, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services);
    SysFreeString(resource);
  }
  if (FAILED(hr)) {
    spdlog::error("Could not connect. Error code = 0x{0:x}", code(hr));
    (*locator)->Release();
    *locator = nullptr;
    *services = nullptr;
    CoUninitialize();
    return -1;
  }
  // Sets the authentication and impersonation used for calls through this one proxy, so it can
  // only follow ConnectServer and must come before the first query.
  hr = CoSetProxyBlanket(*services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) {
    spdlog::error("Could not set proxy blanket. Error code = 0x{0:x}", code(hr));
    (*services)->Release();
    (*locator)->Release();
    *services = nullptr;
    *locator = nullptr;
    CoUninitialize();
    return -1;
  }
  return 0;
}

}  // namespace kavri
