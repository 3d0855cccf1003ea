// COM and WMI: apartments and process security per machine, BSTR and VARIANT, and the
// WMI classes of ROOT\CIMV2 made from the machine's system information.

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/machine/description.h"
#include "sim/machine/machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/machine/utf.h"
#include "sim/raiddrv/raid_driver.h"
#include "sim/win32/call.h"
#include "sim/win32/com_state.h"
#include "sim/win32/win32.h"

using sim::win32::Call;

namespace {

std::atomic<int64_t> live_objects{0};

// Per machine (by root): initialisations over all threads, and whether the process
// security has been set since COM was last initialised anywhere.
struct ProcessCom {
  int64_t initialised = 0;
  bool security_set = false;
};
std::mutex com_mutex;
std::map<std::string, ProcessCom> process_com;  // guarded by com_mutex

// The calling thread's apartment on one machine.
struct ThreadCom {
  int64_t count = 0;
  bool multithreaded = true;
};
thread_local std::map<std::string, ThreadCom> thread_com;

bool thread_has_com(sim::Machine& m) {
  const auto it = thread_com.find(m.root());
  return it != thread_com.end() && it->second.count > 0;
}

HRESULT faulted_result(const Call& call) { return static_cast<HRESULT>(call.decision().error); }

template <typename Interface>
class ComObject : public Interface {
 public:
  ComObject() { live_objects.fetch_add(1); }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ~ComObject() override { live_objects.fetch_sub(1); }

 private:
  std::atomic<ULONG> refs_{1};
};

struct Value {
  VARTYPE type = VT_NULL;
  std::u16string text;
  LONG number = 0;
};
using Instance = std::map<std::u16string, Value>;  // property names in lower case

std::u16string lower(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

Value text_or_null(const std::string& text) {
  Value v;
  if (!text.empty()) {
    v.type = VT_BSTR;
    v.text = sim::widen(text);
  }
  return v;
}

// The instances of a WMI class of ROOT\CIMV2 (class name in lower case); false for a
// class the machine does not have.
bool class_instances(sim::Machine& m, const std::u16string& cls, std::vector<Instance>* out) {
  const sim::SystemInfoDesc& info = m.storage().system_info();
  if (cls == u"win32_computersystem") {
    Value processors;
    processors.type = VT_I4;
    processors.number = m.raid_driver() ? static_cast<LONG>(m.raid_driver()->desc().processors) : 1;
    out->push_back(Instance{{u"name", text_or_null("KVSIM")},
                            {u"manufacturer", text_or_null(info.manufacturer)},
                            {u"model", text_or_null(info.model)},
                            {u"numberofprocessors", processors},
                            {u"domain", text_or_null("WORKGROUP")}});
    return true;
  }
  if (cls == u"win32_computersystemproduct") {
    out->push_back(Instance{{u"name", text_or_null(info.model)},
                            {u"vendor", text_or_null(info.manufacturer)},
                            {u"version", text_or_null(info.product_version)}});
    return true;
  }
  if (cls == u"win32_bios") {
    out->push_back(Instance{{u"smbiosbiosversion", text_or_null(info.bios_version)},
                            {u"manufacturer", text_or_null(info.manufacturer)}});
    return true;
  }
  return false;
}

class ClassObject : public ComObject<IWbemClassObject> {
 public:
  explicit ClassObject(Instance instance) : instance_(std::move(instance)) {}
  HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) override {
    Call call("IWbemClassObject::Get", name ? sim::narrow(name) : "(null)");
    if (call.faulted()) return faulted_result(call);
    if (!name || flags != 0) return call.fail(ERROR_INVALID_PARAMETER, WBEM_E_INVALID_PARAMETER);
    const auto it = instance_.find(lower(name));
    if (it == instance_.end()) return call.fail(ERROR_NOT_FOUND, WBEM_E_NOT_FOUND);
    const Value& v = it->second;
    if (value) {
      std::memset(value, 0, sizeof(*value));
      value->vt = v.type;
      if (v.type == VT_BSTR) value->bstrVal = SysAllocString(v.text.c_str());
      if (v.type == VT_I4) value->lVal = v.number;
    }
    if (type) *type = v.type == VT_I4 ? 3 : 8;  // CIM_SINT32, CIM_STRING
    if (flavor) *flavor = 0;
    return S_OK;
  }

 private:
  const Instance instance_;
};

class Enumerator : public ComObject<IEnumWbemClassObject> {
 public:
  explicit Enumerator(std::vector<Instance> instances) : instances_(std::move(instances)) {}
  HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
    Call call("IEnumWbemClassObject::Next", std::to_string(count));
    if (call.faulted()) return faulted_result(call);
    if (!objects || !returned) return call.fail(ERROR_INVALID_PARAMETER, WBEM_E_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(mutex_);
    ULONG n = 0;
    while (n < count && next_ < instances_.size()) objects[n++] = new ClassObject(instances_[next_++]);
    *returned = n;
    return n == count ? S_OK : WBEM_S_FALSE;
  }

 private:
  std::mutex mutex_;
  const std::vector<Instance> instances_;
  size_t next_ = 0;  // guarded by mutex_
};

class Services : public ComObject<IWbemServices> {
 public:
  HRESULT ExecQuery(const BSTR language, const BSTR query, LONG flags, IWbemContext* context,
                    IEnumWbemClassObject** result) override {
    Call call("IWbemServices::ExecQuery", query ? sim::narrow(query) : "(null)");
    if (call.faulted()) return faulted_result(call);
    if (!language || !query || !result) return call.fail(ERROR_INVALID_PARAMETER, WBEM_E_INVALID_PARAMETER);
    *result = nullptr;
    if (lower(language) != u"wql") return call.fail(ERROR_INVALID_PARAMETER, WBEM_E_INVALID_QUERY_TYPE);
    // "SELECT * FROM <class>", words without regard to case, blanks between them.
    std::u16string q = lower(query);
    std::vector<std::u16string> words;
    for (size_t i = 0; i < q.size();) {
      while (i < q.size() && q[i] == u' ') ++i;
      size_t j = i;
      while (j < q.size() && q[j] != u' ') ++j;
      if (j > i) words.push_back(q.substr(i, j - i));
      i = j;
    }
    if (words.size() != 4 || words[0] != u"select" || words[1] != u"*" || words[2] != u"from") {
      return call.fail(ERROR_INVALID_PARAMETER, WBEM_E_INVALID_QUERY);
    }
    std::vector<Instance> instances;
    if (!class_instances(call.machine(), words[3], &instances)) {
      return call.fail(ERROR_NOT_FOUND, WBEM_E_INVALID_CLASS);
    }
    *result = new Enumerator(std::move(instances));
    return S_OK;
  }
};

class Locator : public ComObject<IWbemLocator> {
 public:
  HRESULT ConnectServer(const BSTR resource, const BSTR user, const BSTR password, const BSTR locale, LONG flags,
                        const BSTR authority, IWbemContext* context, IWbemServices** services) override {
    Call call("IWbemLocator::ConnectServer", resource ? sim::narrow(resource) : "(null)");
    if (call.faulted()) return faulted_result(call);
    if (!resource || !services) return call.fail(ERROR_INVALID_PARAMETER, WBEM_E_INVALID_PARAMETER);
    *services = nullptr;
    if (lower(resource) != u"root\\cimv2") return call.fail(ERROR_NOT_FOUND, WBEM_E_INVALID_NAMESPACE);
    *services = new Services();
    return S_OK;
  }
};

}  // namespace

namespace sim {

int64_t com_live_objects() { return live_objects.load(); }

int64_t com_initialised_count() {
  const std::string root = current()->root();
  std::lock_guard<std::mutex> lock(com_mutex);
  const auto it = process_com.find(root);
  return it == process_com.end() ? 0 : it->second.initialised;
}

}  // namespace sim

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  size_t n = 0;
  while (text[n] != 0) ++n;
  auto* block = static_cast<uint8_t*>(std::malloc(4 + (n + 1) * sizeof(OLECHAR)));
  if (!block) return nullptr;
  const uint32_t bytes = static_cast<uint32_t>(n * sizeof(OLECHAR));
  std::memcpy(block, &bytes, 4);
  std::memcpy(block + 4, text, (n + 1) * sizeof(OLECHAR));
  return reinterpret_cast<BSTR>(block + 4);
}

void SysFreeString(BSTR text) {
  if (text) std::free(reinterpret_cast<uint8_t*>(text) - 4);
}

UINT SysStringLen(BSTR text) {
  if (!text) return 0;
  uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<uint8_t*>(text) - 4, 4);
  return bytes / sizeof(OLECHAR);
}

void VariantInit(VARIANT* value) {
  if (value) value->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* value) {
  if (!value) return E_INVALIDARG;
  if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
  std::memset(value, 0, sizeof(*value));
  value->vt = VT_EMPTY;
  return S_OK;
}

HRESULT CoInitializeEx(LPVOID reserved, DWORD co_init) {
  Call call("CoInitializeEx", std::to_string(co_init));
  if (call.faulted()) return faulted_result(call);
  if (co_init & ~COINIT_APARTMENTTHREADED) return call.fail(ERROR_INVALID_PARAMETER, E_INVALIDARG);
  const bool multithreaded = (co_init & COINIT_APARTMENTTHREADED) == 0;
  ThreadCom& t = thread_com[call.machine().root()];
  if (t.count > 0 && t.multithreaded != multithreaded) return call.fail(ERROR_INVALID_FUNCTION, RPC_E_CHANGED_MODE);
  const HRESULT hr = t.count > 0 ? S_FALSE : S_OK;
  t.multithreaded = multithreaded;
  ++t.count;
  std::lock_guard<std::mutex> lock(com_mutex);
  ++process_com[call.machine().root()].initialised;
  return hr;
}

void CoUninitialize() {
  Call call("CoUninitialize", "");
  const std::string root = call.machine().root();
  const auto it = thread_com.find(root);
  if (it == thread_com.end() || it->second.count == 0) return;
  --it->second.count;
  std::lock_guard<std::mutex> lock(com_mutex);
  ProcessCom& p = process_com[root];
  if (--p.initialised == 0) p.security_set = false;
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR security_descriptor, LONG auth_services_count,
                             SOLE_AUTHENTICATION_SERVICE* auth_services, void* reserved1, DWORD authn_level,
                             DWORD imp_level, void* auth_list, DWORD capabilities, void* reserved3) {
  Call call("CoInitializeSecurity", std::to_string(authn_level) + " " + std::to_string(imp_level));
  if (call.faulted()) return faulted_result(call);
  if (!thread_has_com(call.machine())) return call.fail(ERROR_INVALID_FUNCTION, CO_E_NOTINITIALIZED);
  std::lock_guard<std::mutex> lock(com_mutex);
  ProcessCom& p = process_com[call.machine().root()];
  if (p.security_set) return call.fail(ERROR_INVALID_FUNCTION, RPC_E_TOO_LATE);
  p.security_set = true;
  return S_OK;
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD class_context, REFIID iid, LPVOID* object) {
  Call call("CoCreateInstance", sim::format_guid(clsid));
  if (call.faulted()) return faulted_result(call);
  if (!object) return call.fail(ERROR_INVALID_PARAMETER, E_POINTER);
  *object = nullptr;
  if (!thread_has_com(call.machine())) return call.fail(ERROR_INVALID_FUNCTION, CO_E_NOTINITIALIZED);
  if (std::memcmp(&clsid, &CLSID_WbemLocator, sizeof(GUID)) != 0 || !(class_context & CLSCTX_INPROC_SERVER)) {
    return call.fail(ERROR_NOT_FOUND, REGDB_E_CLASSNOTREG);
  }
  if (std::memcmp(&iid, &IID_IWbemLocator, sizeof(GUID)) != 0) return call.fail(ERROR_INVALID_PARAMETER, E_NOINTERFACE);
  *object = static_cast<IWbemLocator*>(new Locator());
  return S_OK;
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authn_service, DWORD authz_service, OLECHAR* server_principal_name,
                          DWORD authn_level, DWORD imp_level, RPC_AUTH_IDENTITY_HANDLE auth_info, DWORD capabilities) {
  Call call("CoSetProxyBlanket", std::to_string(authn_service) + " " + std::to_string(authn_level));
  if (call.faulted()) return faulted_result(call);
  if (!proxy) return call.fail(ERROR_INVALID_PARAMETER, E_INVALIDARG);
  return S_OK;
}
