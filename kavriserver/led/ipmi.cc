/*
 * Turns raw command lines and drive-bay LED states into IPMI requests and carries them to the
 * controller through WMI. Both entry points build byte sequences and hand them to ipmi_send_raw,
 * which runs one request through ipmi_cmdraw_ms and then closes the connection that this opened on
 * demand. The open connection lives in g_conn and is torn down by ipmi_close_ms, also after an
 * open that got only part of the way. The server type in g_server_type outlives the connections,
 * so it is asked for again only while it is still unknown.
 */
#include "kavriserver/led/ipmi.h"

#include <cstdlib>
#include <vector>

#include <spdlog/spdlog.h>

#include "kavriserver/platform/console.h"
#include "kavriserver/service/text_util.h"
#include "port/win32.h"

namespace kavri {

namespace {

// Members stand in the order in which ipmi_open_ms obtains them. The class supplies the method's
// parameter object, while the instance's path names the object the method is run on. An empty
// member means its step was not reached, and ipmi_close_ms relies on that after a partial open.
struct Connection {
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  IWbemClassObject* cls = nullptr;
  IEnumWbemClassObject* instances = nullptr;
  IWbemClassObject* instance = nullptr;
  VARIANT path{};
  bool connected = false;
  bool debug = false;
};
Connection g_conn;
// 0 stands for not read yet; valid_server_type does not accept it, so it cannot be mistaken for a
// reply.
uint8_t g_server_type = 0;

// A BSTR of an ASCII text, freed when the object goes.
class Bstr {
 public:
  explicit Bstr(const char* text) {
    std::vector<OLECHAR> wide;
    // The step through unsigned char keeps a byte above 0x7F from being sign-extended into a
    // different wide character.
    for (const char* p = text; *p != 0; ++p) wide.push_back(static_cast<OLECHAR>(static_cast<unsigned char>(*p)));
    wide.push_back(0);
    value_ = SysAllocString(wide.data());
  }
  ~Bstr() { SysFreeString(value_); }
  // A copy would free the same string a second time in its destructor.
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return value_; }
  LPCWSTR wide() const { return value_; }

 private:
  BSTR value_ = nullptr;
};

// Taking the pointer by reference lets it be nulled after the release, so a repeated call does
// nothing and cleanup can run whatever was acquired.
template <typename T>
void release(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

// Gates what ipmi_set_drive_state may remember: a type outside this list is not stored, and no
// find or set request follows it.
bool valid_server_type(uint8_t type) {
  switch (type) {
    case 0x10: case 0x11: case 0x20: case 0x21: case 0x30:
    case 0x31: case 0x40: case 0x41: case 0x50: case 0x51:
      return true;
    default:
      return false;
  }
}

// The value is marked VT_UI1 because WMI compares a variant's type with the parameter's declared
// type. A plain byte owns no memory, so the variant needs no clearing.
HRESULT put_byte(IWbemClassObject* params, const char* name, uint8_t value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI1;
  v.bVal = value;
  const Bstr n(name);
  return params->Put(n.wide(), 0, &v, 0);
}

}  // namespace

const char* wmi_error_name(int32_t hr) {
  // Failure codes are negative as int32_t; the cast brings back the 0x8004.... form that the case
  // labels use.
  switch (static_cast<uint32_t>(hr)) {
    case 0x80041001: return "WBEM_E_FAILED";
    case 0x80041002: return "WBEM_E_NOT_FOUND";
    case 0x80041003: return "WBEM_E_ACCESS_DENIED";
    case 0x80041004: return "WBEM_E_PROVIDER_FAILURE";
    case 0x80041005: return "WBEM_E_TYPE_MISMATCH";
    case 0x80041006: return "WBEM_E_OUT_OF_MEMORY";
    case 0x80041007: return "WBEM_E_INVALID_CONTEXT";
    case 0x80041008: return "WBEM_E_INVALID_PARAMETER";
    case 0x80041009: return "WBEM_E_NOT_AVAILABLE";
    case 0x8004100A: return "WBEM_E_CRITICAL_ERROR";
    default: return "";
  }
}

// Acquires one thing after another and undoes the earlier ones when a step fails. Until the
// services pointer exists this is done by hand; from then on ipmi_close_ms does it. A failed
// CoInitializeEx returns at once, since only a successful one may be balanced by CoUninitialize.
int ipmi_open_ms(bool debug) {
  g_conn.debug = debug;
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    if (debug) console_printf("ipmi_open_ms: CoInitializeEx error\n");
    return -1;
  }
  hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                        reinterpret_cast<LPVOID*>(&g_conn.locator));
  if (FAILED(hr)) {
    // Nulling the output of a failed call keeps a later release from touching whatever the call
    // left there.
    g_conn.locator = nullptr;
    CoUninitialize();
    if (debug) console_printf("ipmi_open_ms: CreateInstance(WbemLoc) error\n");
    return -1;
  }
  {
    const Bstr ns("ROOT\\WMI");
    hr = g_conn.locator->ConnectServer(ns.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, &g_conn.services);
  }
  if (FAILED(hr)) {
    g_conn.services = nullptr;
    release(g_conn.locator);
    CoUninitialize();
    if (debug) console_printf("ipmi_open_ms: ConnectServer error\n");
    return -1;
  }
  // Sets how calls through this proxy authenticate, and lets WMI act under the caller's identity
  // while it serves them.
  hr = CoSetProxyBlanket(g_conn.services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) {
    if (debug) console_printf("ipmi_open_ms: Cannot SetProxyBlanket\n");
    ipmi_close_ms();
    return -1;
  }
  {
    const Bstr cls("Microsoft_IPMI");
    hr = g_conn.services->GetObject(cls.get(), 0, nullptr, &g_conn.cls, nullptr);
  }
  if (FAILED(hr)) {
    g_conn.cls = nullptr;
    ipmi_close_ms();
    if (debug) console_printf("ipmi_open_ms: cannot open microsoft_ipmi driver (ipmidrv.sys)\n");
    return -1;
  }
  {
    // WMI compares class names without regard to case, so this spelling finds the same class as
    // the one above.
    const Bstr cls("microsoft_ipmi");
    hr = g_conn.services->CreateInstanceEnum(cls.get(), 0, nullptr, &g_conn.instances);
  }
  if (FAILED(hr)) {
    g_conn.instances = nullptr;
    ipmi_close_ms();
    if (debug) console_printf("ipmi_open_ms: cannot open microsoft_ipmi Enum\n");
    return -1;
  }
  ULONG returned = 0;
  hr = g_conn.instances->Next(WBEM_INFINITE, 1, &g_conn.instance, &returned);
  // Next reports an exhausted enumeration with a success code, so FAILED alone would miss a class
  // that has no instance; the returned count tells.
  if (FAILED(hr) || returned == 0 || g_conn.instance == nullptr) {
    if (returned == 0) g_conn.instance = nullptr;
    if (debug) console_printf("ipmi_open_ms: Cannot get microsoft_ipmi instance\n");
    ipmi_close_ms();
    return -1;
  }
  {
    const Bstr relpath("__RelPath");
    VariantInit(&g_conn.path);
    hr = g_conn.instance->Get(relpath.wide(), 0, &g_conn.path, nullptr, nullptr);
  }
  // ExecMethod later reads the path as a BSTR, so a property that was read but holds another type,
  // such as null, must end the open here.
  if (FAILED(hr) || g_conn.path.vt != VT_BSTR) {
    if (debug) console_printf("ipmi_open_ms: Cannot get instance Path %s\n", "__RelPath");
    ipmi_close_ms();
    return -1;
  }
  if (debug) {
    std::string path;
    for (UINT i = 0; i < SysStringLen(g_conn.path.bstrVal); ++i) path += static_cast<char>(g_conn.path.bstrVal[i]);
    console_printf("ipmi_open_ms: ObjectPath: %s\n", path.c_str());
  }
  // Set last, so the flag is true only when every member a request uses is filled.
  g_conn.connected = true;
  return 0;
}

// The interface pointers are released before COM ends on the thread, since they must not be used
// afterwards. VariantClear also leaves the path empty, ready for the next open. Each call must
// match one successful CoInitializeEx, because it always calls CoUninitialize.
void ipmi_close_ms() {
  VariantClear(&g_conn.path);
  release(g_conn.instance);
  release(g_conn.instances);
  release(g_conn.cls);
  release(g_conn.services);
  release(g_conn.locator);
  CoUninitialize();
}

// Fetches the input parameter object from the class, fills it, runs the method on the instance and
// reads three properties of the output object. The connection stays open on return, also when a
// step after the open failed; closing it is left to the caller.
int ipmi_cmdraw_ms(IpmiRawRequest& r) {
  g_conn.debug = r.debug;
  r.response_len = 0;
  if (!g_conn.connected) {
    const int rc = ipmi_open_ms(r.debug);
    if (rc != 0) return rc;
  }
  IWbemClassObject* in = nullptr;
  IWbemClassObject* out = nullptr;
  // Releases the parameter objects on every way out.
  struct Params {
    // References to the two pointers, so the destructor sees the objects that later calls store in
    // them.
    IWbemClassObject*& in;
    IWbemClassObject*& out;
    ~Params() {
      release(in);
      release(out);
    }
  } params{in, out};
  {
    const Bstr method("RequestResponse");
    // GetMethod can succeed and still give no input object, when a method declares no input, hence
    // the null test.
    if (FAILED(g_conn.cls->GetMethod(method.wide(), 0, &in, nullptr)) || in == nullptr) {
      in = nullptr;
      if (r.debug) console_printf("ipmi_cmdraw_ms: Cannot get RequestResponse method\n");
      return -1;
    }
  }
  if (FAILED(put_byte(in, "Command", r.command)) || FAILED(put_byte(in, "NetworkFunction", r.netfn)) ||
      FAILED(put_byte(in, "Lun", r.lun)) || FAILED(put_byte(in, "ResponderAddress", r.responder))) {
    return -1;
  }
  {
    VARIANT v;
    VariantInit(&v);
    // Automation has WMI carry 32-bit integers as VT_I4, unlike the single bytes set above.
    v.vt = VT_I4;
    v.lVal = r.data_len;
    const Bstr name("RequestDataSize");
    if (FAILED(in->Put(name.wide(), 0, &v, 0))) return -1;
  }
  {
    SAFEARRAYBOUND bound{static_cast<ULONG>(r.data_len < 0 ? 0 : r.data_len), 0};
    SAFEARRAY* array = SafeArrayCreate(VT_UI1, 1, &bound);
    if (array == nullptr) {
      console_printf("ipmi_cmdraw_ms: SafeArrayCreate failed\n");
      return -1;
    }
    void* bytes = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(array, &bytes))) {
      for (int i = 0; i < r.data_len; ++i) static_cast<uint8_t*>(bytes)[i] = r.data[i];
      SafeArrayUnaccessData(array);
    }
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_UI1;
    // From here the variant owns the array, so the one VariantClear after Put frees it on success
    // and on failure alike.
    v.parray = array;
    const Bstr name("RequestData");
    const HRESULT hr = in->Put(name.wide(), 0, &v, 0);
    VariantClear(&v);
    if (FAILED(hr)) {
      console_printf("Put(RequestData) error %x\n", static_cast<unsigned>(hr));
      return -1;
    }
  }
  HRESULT hr;
  {
    const Bstr method("RequestResponse");
    // With no flags the call is synchronous: the output object is there when it returns.
    hr = g_conn.services->ExecMethod(g_conn.path.bstrVal, method.get(), 0, nullptr, in, &out, nullptr);
  }
  if (r.debug) {
    console_printf("ipmi_cmdraw_ms(cmd=%x,netfn=%x,lun=%x,sa=%x,sdata=%d) RequestResponse ret=%x\n", r.command, r.netfn,
                   r.lun, r.responder, r.data_len, static_cast<unsigned>(hr));
    if (r.data_len > 0) {
      console_printf("ipmi_cmdraw_ms: req data(%d):", r.data_len);
      for (int i = 0; i < r.data_len; ++i) console_printf(" %02x", r.data[i]);
      console_printf("\n");
    }
  }
  if (FAILED(hr) || out == nullptr) {
    out = nullptr;
    console_printf("ipmi_cmdraw_ms: RequestResponse error %x %s\n", static_cast<unsigned>(hr), wmi_error_name(hr));
    return -1;
  }
  {
    VARIANT v;
    VariantInit(&v);
    const Bstr name("CompletionCode");
    if (FAILED(out->Get(name.wide(), 0, &v, nullptr, nullptr))) return -1;
    // A nonzero code is still an answer, so reading goes on and the function returns 0; the caller
    // has to look at the code.
    r.completion = v.bVal;
    VariantClear(&v);
    if (r.debug) console_printf("ipmi_cmdraw_ms: CompletionCode %x returned\n", r.completion);
  }
  int n = 0;
  {
    VARIANT v;
    VariantInit(&v);
    const Bstr name("ResponseDataSize");
    if (FAILED(out->Get(name.wide(), 0, &v, nullptr, nullptr))) return -1;
    n = v.lVal;
    VariantClear(&v);
  }
  // The array's element 0 is the completion code: a size of 1 (or less) is no data.
  n = n > 1 ? n - 1 : 0;
  if (r.response_capacity < n) {
    if (r.debug) console_printf("ResponseData truncated from %d to %d\n", n, r.response_capacity);
    n = r.response_capacity < 0 ? 0 : r.response_capacity;
  }
  {
    VARIANT v;
    VariantInit(&v);
    const Bstr name("ResponseData");
    const HRESULT got = out->Get(name.wide(), 0, &v, nullptr, nullptr);
    if (SUCCEEDED(got) && v.vt == (VT_ARRAY | VT_UI1) && v.parray != nullptr) {
      LONG lower = 0;
      // Starting at 0 and -1 makes the element count 0 if the bounds cannot be read, the same as
      // for an empty array.
      LONG upper = -1;
      SafeArrayGetLBound(v.parray, 1, &lower);
      SafeArrayGetUBound(v.parray, 1, &upper);
      // For bounds 0 and 1 this is 2. A reported size of 200 with room for 64 gives n = 199, then
      // 64, and the array's limit brings it down to the 1 data byte present.
      const int held = static_cast<int>(upper - lower + 1);
      // Never past the array, whatever the reported size says.
      if (n > held - 1) n = held > 1 ? held - 1 : 0;
      void* bytes = nullptr;
      if (SUCCEEDED(SafeArrayAccessData(v.parray, &bytes))) {
        const auto* b = static_cast<const uint8_t*>(bytes);
        // Index 0 is skipped since it repeats the completion code; n was limited to held - 1, so i
        // + 1 stays inside the array.
        for (int i = 0; i < n; ++i) r.response[i] = b[i + 1];
        if (r.debug) {
          console_printf("ipmi_cmdraw_ms: resp data(%d):", n + 1);
          // The trace includes the completion code, hence n + 1 bytes, and the test against held
          // covers an empty array.
          for (int i = 0; i < n + 1 && i < held; ++i) console_printf(" %02x", b[i]);
          console_printf("\n");
        }
        SafeArrayUnaccessData(v.parray);
      }
    } else {
      // An unreadable array counts as an answer without data, not as a failed request.
      n = 0;
      if (r.debug) console_printf("Get ResponseData error %x\n", static_cast<unsigned>(got));
    }
    VariantClear(&v);
  }
  r.response_len = n;
  return 0;
}

int ipmi_send_raw(uint8_t responder, uint8_t lun, uint8_t netfn, uint8_t command, int data_len, const uint8_t* data,
                  int response_capacity, uint8_t* response, int* response_len, uint8_t* completion) {
  IpmiRawRequest r;
  r.command = command;
  r.netfn = netfn;
  r.lun = lun;
  r.responder = responder;
  r.bus = 0;
  r.data = data;
  r.data_len = data_len;
  r.response = response;
  r.response_capacity = response_capacity;
  r.debug = false;
  const int rc = ipmi_cmdraw_ms(r);
  if (rc < 0 || r.completion != 0) {
    spdlog::debug("Send IPMI raw command failed. rc = {}, ccode = {}", rc, r.completion);
  }
  // A failed open has already cleaned up and left the flag false; closing again would call
  // CoUninitialize once too often.
  if (g_conn.connected) {
    ipmi_close_ms();
    // ipmi_close_ms leaves the flag alone. If it stayed true, the next request would skip the open
    // and use null pointers.
    g_conn.connected = false;
  }
  // Both outputs are written after a failure too. A completion of 0 can then be just the initial
  // value, so the return code has to be checked first.
  if (response_len != nullptr) *response_len = r.response_len;
  if (completion != nullptr) *completion = r.completion;
  return rc;
}

int run_ipmitool_raw(const std::string& text) {
  std::vector<std::string> commands;
  str_split(text, "&&", commands);
  int result = 0;
  for (const std::string& command : commands) {
    if (command.find_first_not_of(' ') == std::string::npos) continue;  // a piece of blanks
    std::vector<std::string> tokens;
    str_split(command, " ", tokens);
    std::vector<uint8_t> numbers;
    bool formed = true;
    for (const std::string& token : tokens) {
      // These are prefix tests: a token that merely starts with one of the words is skipped as
      // well.
      if (token.rfind("ipmitool", 0) == 0 || token.rfind("raw", 0) == 0) continue;
      const bool hex = token.rfind("0x", 0) == 0;
      const char* start = token.c_str();
      char* end = nullptr;
      const unsigned long value = std::strtoul(start, &end, hex ? 16 : 10);
      // Leading digits only: strtoul would also skip blanks and take a sign.
      if (token[0] < '0' || token[0] > '9' || end == start) {
        formed = false;
        break;
      }
      // Larger numbers are cut, not refused: 300 becomes 0x2C.
      numbers.push_back(static_cast<uint8_t>(value & 0xFF));
    }
    if (!formed || numbers.size() < 2) {
      spdlog::error("Skip IPMI raw command \"{}\": it needs a network function and a command, each a number",
                    log_safe(command));
      // Keeps the first failure while the remaining pieces are still sent.
      if (result == 0) result = -22;
      continue;
    }
    uint8_t response[256];
    // The first two numbers are the network function and the command, the rest is data. With
    // exactly two the length is 0 and the data pointer is not read.
    const int rc = ipmi_send_raw(0x20, 0, numbers[0], numbers[1], static_cast<int>(numbers.size() - 2),
                                 numbers.data() + 2, sizeof(response), response);
    if (rc < 0 && result == 0) result = rc;
  }
  return result;
}

// Sends up to three requests: the server type if unknown, the lookup of the drive's bay and slot,
// then the new state. Each depends on the reply before it, so the first failure ends the sequence.
void ipmi_set_drive_state(int bus, int device, int function, int code) {
  uint8_t response[20];
  int len = 0;
  uint8_t ccode = 0;
  if (g_server_type == 0) {
    const uint8_t data[] = {0x00, 0xDD, 0x02, 0x00};
    const int rc = ipmi_send_raw(0x20, 0, 0x06, 0x59, sizeof(data), data, sizeof(response), response, &len, &ccode);
    // The type is byte 10 of the data: a reply without it (a refusal among them) tells none.
    if (rc != 0 || len <= 10) {
      spdlog::debug("Unable to issue IPMI command GetSystemInfo");
      return;
    }
    if (!valid_server_type(response[10])) {
      spdlog::debug("Unable to determine Dell Server type");
      return;
    }
    // Stored only after the check, so a failed or unknown reply leaves 0 and the next call asks
    // again.
    g_server_type = response[10];
  }
  const uint8_t t = g_server_type;
  // Both sub-commands must come from the same type group: 0x31 falls through to 0x37 for finding
  // and 0x34 for setting.
  const uint8_t find_sub = (t == 0x10 || t == 0x11) ? 0x07 : (t == 0x20 || t == 0x21) ? 0x17 : 0x37;
  const uint8_t set_sub = (t == 0x10 || t == 0x11) ? 0x04 : (t == 0x20 || t == 0x21) ? 0x14 : 0x34;
  const auto b = static_cast<uint8_t>(bus);
  // PCI's packed form, device in the upper five bits and function in the lower three: device 2,
  // function 1 gives 0x11.
  const auto devfn = static_cast<uint8_t>((device << 3) | (function & 7));
  const uint8_t find[] = {0x01, find_sub, 0x06, 0x00, 0x00, 0x00, b, devfn};
  int rc = ipmi_send_raw(0x20, 0, 0x30, 0xD5, sizeof(find), find, sizeof(response), response, &len, &ccode);
  // Bay and slot are bytes 7 and 8 of an accepted reply long enough to hold them.
  if (rc != 0 || len <= 8 || response[7] == 0xFF || response[8] == 0xFF) {
    spdlog::error("Failed to get the bay and slot of device {:x}:{:x}.{:x}", bus, device, function);
    return;
  }
  // Copied out because the set request below reuses the response buffer.
  const uint8_t bay = response[7];
  const uint8_t slot = response[8];
  // The state goes low byte first: code 0x102 is sent as 0x02, 0x01.
  const uint8_t set[] = {0x00, set_sub, 0x0E, 0x00, 0x00, 0x00, 0x0E, 0x00, bay, slot,
                         static_cast<uint8_t>(code & 0xFF), static_cast<uint8_t>((code >> 8) & 0xFF),
                         0, 0, 0, 0, 0, 0, 0, 0};
  rc = ipmi_send_raw(0x20, 0, 0x30, 0xD5, sizeof(set), set, sizeof(response), response, &len, &ccode);
  if (rc != 0) {
    spdlog::error("Failed to set the drive state of device {:x}:{:x}.{:x}", bus, device, function);
  }
}

uint8_t ipmi_server_type() { return g_server_type; }
void ipmi_forget_server_type() { g_server_type = 0; }

}  // namespace kavri
