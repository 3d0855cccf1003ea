// COM and WMI: apartments and process security per machine, BSTR, SAFEARRAY and VARIANT,
// the WMI classes of ROOT\CIMV2 made from the machine's system information, and
// Microsoft_IPMI of ROOT\WMI in front of the machine's management controller (sim/bmc).

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/bmc/bmc.h"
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

// Counts the ComObjects of all machines together. It goes up in the constructor and down in the
// destructor, so a leaked reference shows as a count that does not return to its earlier value.
std::atomic<int64_t> live_objects{0};

// Per machine (by root): initialisations over all threads, and whether the process
// security has been set since COM was last initialised anywhere.
struct ProcessCom {
  // The sum of the per-thread counts for this machine. CoUninitialize clears security_set when it
  // reaches 0.
  int64_t initialised = 0;
  bool security_set = false;
};
std::mutex com_mutex;
std::map<std::string, ProcessCom> process_com;  // guarded by com_mutex

// The calling thread's apartment on one machine.
struct ThreadCom {
  // Nested initialisations on this thread. The apartment mode below has a meaning only while this
  // is above 0.
  int64_t count = 0;
  bool multithreaded = true;
};
// Needs no lock, since each thread sees only its own map. The key is the machine's root, so one
// thread can be initialised on one machine and not on another.
thread_local std::map<std::string, ThreadCom> thread_com;

// An entry stays in the map after the last CoUninitialize, so finding one is not enough; its count
// must be above 0.
bool thread_has_com(sim::Machine& m) {
  const auto it = thread_com.find(m.root());
  return it != thread_com.end() && it->second.count > 0;
}

// The planned error is returned unchanged as the HRESULT. A fault planned for a COM method must
// therefore be given as an HRESULT such as E_FAIL: a small Win32 code would be positive and pass a
// SUCCEEDED test.
HRESULT faulted_result(const Call& call) { return static_cast<HRESULT>(call.decision().error); }

template <typename Interface>
class ComObject : public Interface {
 public:
  // A new object starts with one reference, which belongs to whoever called new; it is handed to
  // the client without an AddRef.
  ComObject() { live_objects.fetch_add(1); }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // No interface is given out here, not even the object's own, so clients must use the pointer
    // they got from the creating call.
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The result of this thread's own decrement is kept in a local: the member can't be read after
    // the delete, and only the thread that reaches 0 may delete.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // Protected, so objects can't live on the stack or be deleted from outside; Release is the way
  // they end.
  ~ComObject() override { live_objects.fetch_sub(1); }

 private:
  std::atomic<ULONG> refs_{1};
};

// A property value, with the type saying which of the other fields counts. By default it is a
// null, which is a property that exists without a value, unlike a name missing from the Instance.
struct Value {
  VARTYPE type = VT_NULL;
  std::u16string text;
  LONG number = 0;              // VT_I4, VT_UI1
  std::vector<uint8_t> bytes;   // VT_ARRAY | VT_UI1
};
using Instance = std::map<std::u16string, Value>;  // property names in lower case

// Folds ASCII letters only, which is enough for the names compared here; other characters pass
// through unchanged. Instance keys must be lower case, because lookups fold the requested name and
// then compare exactly.
std::u16string lower(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

Value text_or_null(const std::string& text) {
  Value v;
  // An empty description field becomes VT_NULL rather than an empty string, so clients must check
  // the type before they read the text.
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
    // The processor count comes from the RAID driver's description when the machine has that
    // driver, and is 1 otherwise.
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

SAFEARRAY* byte_array(const std::vector<uint8_t>& bytes) {
  SAFEARRAYBOUND bound{static_cast<ULONG>(bytes.size()), 0};
  // SafeArrayCreate is itself a journaled call that the fault plan can fail, so reading an array
  // property adds a journal entry. The result is null when creation fails.
  SAFEARRAY* array = SafeArrayCreate(VT_UI1, 1, &bound);
  if (array && !bytes.empty()) std::memcpy(array->pvData, bytes.data(), bytes.size());
  return array;
}

// The class and method names are in lower case because they are compared with the output of
// lower(). The path below keeps its mixed case, as clients see it in __relpath, so ExecMethod
// folds both sides.
constexpr char16_t kIpmiClass[] = u"microsoft_ipmi";
constexpr char16_t kIpmiMethod[] = u"requestresponse";
constexpr char16_t kIpmiRelPath[] = u"Microsoft_IPMI.InstanceName=\"ROOT\\SYSTEM\\0001_0\"";

// The in-parameters of RequestResponse and the VARIANT type each takes.
const std::map<std::u16string, VARTYPE>& ipmi_in_params() {
  // Built on first use and never deleted, so it stays valid for code that still runs while the
  // process shuts down.
  static const auto* params = new std::map<std::u16string, VARTYPE>{
      {u"command", VT_UI1},          {u"networkfunction", VT_UI1}, {u"lun", VT_UI1},
      {u"responderaddress", VT_UI1}, {u"requestdatasize", VT_I4},  {u"requestdata", VT_ARRAY | VT_UI1}};
  return *params;
}

// One class plays three parts: a plain result to read, the IPMI class that offers GetMethod, and
// the in-parameters that accept Put. Clients go from the class through GetMethod to the
// in-parameters, fill them, and pass them to Services::ExecMethod.
class ClassObject : public ComObject<IWbemClassObject> {
 public:
  enum class Kind { kInstance, kIpmiClass, kIpmiInParams };
  explicit ClassObject(Instance instance, Kind kind = Kind::kInstance) : kind_(kind), instance_(std::move(instance)) {}
  HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) override {
    Call call("IWbemClassObject::Get", name ? sim::narrow(name) : "(null)");
    if (call.faulted()) return faulted_result(call);
    if (!name || flags != 0) return call.fail(ERROR_INVALID_PARAMETER, WBEM_E_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = instance_.find(lower(name));
    if (it == instance_.end()) return call.fail(ERROR_NOT_FOUND, WBEM_E_NOT_FOUND);
    const Value& v = it->second;
    if (value) {
      // The old content is overwritten, not freed, so a VARIANT that is used again must go through
      // VariantClear first. The string or array stored below is a new copy that the caller owns.
      std::memset(value, 0, sizeof(*value));
      value->vt = v.type;
      if (v.type == VT_BSTR) value->bstrVal = SysAllocString(v.text.c_str());
      if (v.type == VT_I4) value->lVal = v.number;
      if (v.type == VT_UI1) value->bVal = static_cast<BYTE>(v.number);
      if (v.type == (VT_ARRAY | VT_UI1)) value->parray = byte_array(v.bytes);
    }
    // A null property reports VT_NULL here, so the CIM type follows the stored value and not a
    // declared schema.
    if (type) *type = v.type == VT_BSTR ? 8 : v.type;  // CIM_STRING, or the same number as the VARIANT type
    if (flavor) *flavor = 0;
    return S_OK;
  }
  HRESULT Put(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE type) override {
    Call call("IWbemClassObject::Put", name ? sim::narrow(name) : "(null)");
    if (call.faulted()) return faulted_result(call);
    if (!name || !value) return call.fail(ERROR_INVALID_PARAMETER, WBEM_E_INVALID_PARAMETER);
    // Query results and the class object are read-only; only in-parameters made by GetMethod can
    // be written.
    if (kind_ != Kind::kIpmiInParams) return call.fail(ERROR_ACCESS_DENIED, WBEM_E_ACCESS_DENIED);
    const std::u16string key = lower(name);
    const auto param = ipmi_in_params().find(key);
    if (param == ipmi_in_params().end()) return call.fail(ERROR_NOT_FOUND, WBEM_E_NOT_FOUND);
    // The type must match exactly and nothing is converted: a command given as VT_I4 is refused
    // even if its value would fit in a byte.
    if (value->vt != param->second) return call.fail(ERROR_INVALID_PARAMETER, WBEM_E_TYPE_MISMATCH);
    Value v;
    v.type = value->vt;
    if (value->vt == VT_UI1) v.number = value->bVal;
    if (value->vt == VT_I4) v.number = value->lVal;
    if (value->vt == (VT_ARRAY | VT_UI1)) {
      SAFEARRAY* a = value->parray;
      // Only a one-dimensional array of single bytes is accepted. Its elements are copied, so the
      // caller may destroy its own array once Put returns.
      if (!a || a->cDims != 1 || a->cbElements != 1) return call.fail(ERROR_INVALID_PARAMETER, WBEM_E_TYPE_MISMATCH);
      const auto* data = static_cast<const uint8_t*>(a->pvData);
      v.bytes.assign(data, data + a->rgsabound[0].cElements);
    }
    // The value is complete before the lock is taken, so a refused Put leaves the earlier value as
    // it was and a reader never sees half of a new one.
    std::lock_guard<std::mutex> lock(mutex_);
    instance_[key] = std::move(v);
    return S_OK;
  }
  HRESULT GetMethod(LPCWSTR name, LONG flags, IWbemClassObject** in_signature,
                    IWbemClassObject** out_signature) override {
    Call call("IWbemClassObject::GetMethod", name ? sim::narrow(name) : "(null)");
    if (call.faulted()) return faulted_result(call);
    if (!name || flags != 0) return call.fail(ERROR_INVALID_PARAMETER, WBEM_E_INVALID_PARAMETER);
    if (kind_ != Kind::kIpmiClass || lower(name) != kIpmiMethod) return call.fail(ERROR_NOT_FOUND, WBEM_E_NOT_FOUND);
    // Each call makes a new, empty parameter object with one reference for the caller, so values
    // set for one request do not leak into the next. Either output pointer may be null.
    if (in_signature) *in_signature = new ClassObject(Instance{}, Kind::kIpmiInParams);
    if (out_signature) *out_signature = new ClassObject(Instance{});
    return S_OK;
  }

  bool is_ipmi_in_params() const { return kind_ == Kind::kIpmiInParams; }
  // The in-parameters as set by Put; false when one is missing.
  bool ipmi_request(sim::Bmc::Request* request, std::vector<uint8_t>* data, LONG* data_size) {
    std::lock_guard<std::mutex> lock(mutex_);
    // All six names are checked before anything is read, because operator[] below would otherwise
    // insert a missing one as a null with the number 0.
    for (const auto& [name, type] : ipmi_in_params()) {
      if (instance_.find(name) == instance_.end()) return false;
    }
    // These casts lose nothing: Put accepts the four fields only as VT_UI1, so each number is
    // between 0 and 255.
    request->command = static_cast<uint8_t>(instance_[u"command"].number);
    request->netfn = static_cast<uint8_t>(instance_[u"networkfunction"].number);
    request->lun = static_cast<uint8_t>(instance_[u"lun"].number);
    request->responder = static_cast<uint8_t>(instance_[u"responderaddress"].number);
    *data_size = instance_[u"requestdatasize"].number;
    *data = instance_[u"requestdata"].bytes;
    return true;
  }

 private:
  const Kind kind_;
  std::mutex mutex_;
  Instance instance_;  // guarded by mutex_
};

class Enumerator : public ComObject<IEnumWbemClassObject> {
 public:
  explicit Enumerator(std::vector<Instance> instances) : instances_(std::move(instances)) {}
  // Hands out the next instances and never waits, so the timeout has no effect. With one instance
  // and a count of 1, the first call returns S_OK with one object and the second returns
  // WBEM_S_FALSE with none. A count of 5 would return the one object together with WBEM_S_FALSE,
  // so clients must look at `returned` too.
  HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
    Call call("IEnumWbemClassObject::Next", std::to_string(count));
    if (call.faulted()) return faulted_result(call);
    if (!objects || !returned) return call.fail(ERROR_INVALID_PARAMETER, WBEM_E_INVALID_PARAMETER);
    // Held over the whole batch, so two threads sharing an enumerator never get the same instance.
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

// One connection to a namespace. ROOT\CIMV2 answers queries and enumerations from class_instances,
// while ROOT\WMI offers only the IPMI class, its instance and its method, which end at the
// machine's management controller.
class Services : public ComObject<IWbemServices> {
 public:
  explicit Services(bool wmi) : wmi_(wmi) {}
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
    // Each round skips blanks, then takes the characters up to the next blank. Trailing blanks
    // leave j equal to i, so no empty word is added. "SELECT  * FROM Win32_BIOS " gives the four
    // words select, *, from and win32_bios.
    for (size_t i = 0; i < q.size();) {
      while (i < q.size() && q[i] == u' ') ++i;
      size_t j = i;
      while (j < q.size() && q[j] != u' ') ++j;
      if (j > i) words.push_back(q.substr(i, j - i));
      i = j;
    }
    // A property list or a WHERE clause is refused instead of ignored: "select name from
    // win32_bios" fails on the second word, and a WHERE clause makes more than four words.
    if (words.size() != 4 || words[0] != u"select" || words[1] != u"*" || words[2] != u"from") {
      return call.fail(ERROR_INVALID_PARAMETER, WBEM_E_INVALID_QUERY);
    }
    std::vector<Instance> instances;
    // ROOT\WMI has no class that can be queried this way; its IPMI instance is reached through
    // CreateInstanceEnum.
    if (wmi_ || !class_instances(call.machine(), words[3], &instances)) {
      return call.fail(ERROR_NOT_FOUND, WBEM_E_INVALID_CLASS);
    }
    *result = new Enumerator(std::move(instances));
    return S_OK;
  }

  HRESULT GetObject(const BSTR object_path, LONG flags, IWbemContext* context, IWbemClassObject** object,
                    IWbemCallResult** call_result) override {
    Call call("IWbemServices::GetObject", object_path ? sim::narrow(object_path) : "(null)");
    if (call.faulted()) return faulted_result(call);
    if (!object_path || !object) return call.fail(ERROR_INVALID_PARAMETER, WBEM_E_INVALID_PARAMETER);
    *object = nullptr;
    // The class is there unless the controller is absent. In a state that is neither absent nor
    // present, a client can get the class but finds no instance of it.
    if (!wmi_ || lower(object_path) != kIpmiClass || bmc(call).presence() == sim::Bmc::Presence::kAbsent) {
      return call.fail(ERROR_NOT_FOUND, WBEM_E_NOT_FOUND);
    }
    *object = new ClassObject(Instance{}, ClassObject::Kind::kIpmiClass);
    return S_OK;
  }

  HRESULT CreateInstanceEnum(const BSTR class_name, LONG flags, IWbemContext* context,
                             IEnumWbemClassObject** result) override {
    Call call("IWbemServices::CreateInstanceEnum", class_name ? sim::narrow(class_name) : "(null)");
    if (call.faulted()) return faulted_result(call);
    if (!class_name || !result) return call.fail(ERROR_INVALID_PARAMETER, WBEM_E_INVALID_PARAMETER);
    *result = nullptr;
    std::vector<Instance> instances;
    if (wmi_ && lower(class_name) == kIpmiClass) {
      const sim::Bmc::Presence presence = bmc(call).presence();
      // The controller's presence gives three outcomes: absent is an invalid class, present is one
      // instance, and a state in between is a valid but empty enumeration.
      if (presence == sim::Bmc::Presence::kAbsent) return call.fail(ERROR_NOT_FOUND, WBEM_E_INVALID_CLASS);
      if (presence == sim::Bmc::Presence::kPresent) {
        // The path is the instance's only property. Clients read it and pass it back as the object
        // path of ExecMethod.
        Value path;
        path.type = VT_BSTR;
        path.text = kIpmiRelPath;
        instances.push_back(Instance{{u"__relpath", path}});
      }
    } else if (wmi_ || !class_instances(call.machine(), lower(class_name), &instances)) {
      return call.fail(ERROR_NOT_FOUND, WBEM_E_INVALID_CLASS);
    }
    *result = new Enumerator(std::move(instances));
    return S_OK;
  }

  HRESULT ExecMethod(const BSTR object_path, const BSTR method_name, LONG flags, IWbemContext* context,
                     IWbemClassObject* in_params, IWbemClassObject** out_params,
                     IWbemCallResult** call_result) override {
    Call call("IWbemServices::ExecMethod", method_name ? sim::narrow(method_name) : "(null)");
    if (call.faulted()) return faulted_result(call);
    if (!object_path || !method_name || !out_params) return call.fail(ERROR_INVALID_PARAMETER, WBEM_E_INVALID_PARAMETER);
    *out_params = nullptr;
    // Stricter than GetObject: the controller must be present, as in CreateInstanceEnum, which
    // gives out this path only in that state.
    if (!wmi_ || lower(object_path) != lower(kIpmiRelPath) || bmc(call).presence() != sim::Bmc::Presence::kPresent) {
      return call.fail(ERROR_NOT_FOUND, WBEM_E_NOT_FOUND);
    }
    if (lower(method_name) != kIpmiMethod) return call.fail(ERROR_NOT_FOUND, WBEM_E_INVALID_METHOD);
    // Gives null both for null in-parameters and for an object of another class, and the check
    // below turns either into an invalid parameter.
    auto* in = dynamic_cast<ClassObject*>(in_params);
    sim::Bmc::Request request;
    std::vector<uint8_t> data;
    LONG data_size = 0;
    // The order matters: ipmi_request fills data and data_size, and only then can they be
    // compared. The last two conditions keep the range copied below inside the vector.
    if (!in || !in->is_ipmi_in_params() || !in->ipmi_request(&request, &data, &data_size) || data_size < 0 ||
        static_cast<size_t>(data_size) > data.size()) {
      return call.fail(ERROR_INVALID_PARAMETER, WBEM_E_INVALID_PARAMETER);
    }
    // The stated size decides how much is sent. With an array of 8 bytes and a size of 3, the
    // controller gets the first 3; a size of 9 has been refused above.
    request.data.assign(data.begin(), data.begin() + data_size);
    // The controller's own verdict goes into CompletionCode. The method still returns S_OK for a
    // request the controller rejects, so clients must check both.
    const sim::Bmc::Reply reply = bmc(call).handle(request);
    Value completion;
    completion.type = VT_UI1;
    completion.number = reply.completion;
    Value size;
    size.type = VT_I4;
    // The size the controller reports is kept apart from the array's real length, so the two can
    // differ and a client should not index by the size alone.
    size.number = reply.reported_size;
    Value array;
    array.type = VT_ARRAY | VT_UI1;
    array.bytes = reply.array;
    *out_params = new ClassObject(
        Instance{{u"completioncode", completion}, {u"responsedatasize", size}, {u"responsedata", array}});
    return S_OK;
  }

 private:
  // Looked up by the machine's root on every use, so all connections to one machine reach the same
  // controller.
  static sim::Bmc& bmc(Call& call) { return sim::machine_bmc(call.machine().root()); }

  const bool wmi_;  // ROOT\WMI, else ROOT\CIMV2
};

class Locator : public ComObject<IWbemLocator> {
 public:
  // Accepts the two namespaces by their plain names in upper or lower case; a path with a server
  // in front is not recognised. User, password, locale, authority and flags are ignored.
  HRESULT ConnectServer(const BSTR resource, const BSTR user, const BSTR password, const BSTR locale, LONG flags,
                        const BSTR authority, IWbemContext* context, IWbemServices** services) override {
    Call call("IWbemLocator::ConnectServer", resource ? sim::narrow(resource) : "(null)");
    if (call.faulted()) return faulted_result(call);
    if (!resource || !services) return call.fail(ERROR_INVALID_PARAMETER, WBEM_E_INVALID_PARAMETER);
    *services = nullptr;
    const std::u16string name = lower(resource);
    if (name != u"root\\cimv2" && name != u"root\\wmi") return call.fail(ERROR_NOT_FOUND, WBEM_E_INVALID_NAMESPACE);
    *services = new Services(name == u"root\\wmi");
    return S_OK;
  }
};

}  // namespace

namespace sim {

int64_t com_live_objects() { return live_objects.load(); }

int64_t com_initialised_count() {
  // The root is fetched before the lock is taken, which keeps com_mutex held for the map lookup
  // only.
  const std::string root = current()->root();
  std::lock_guard<std::mutex> lock(com_mutex);
  // Uses find and not operator[], so asking for the count does not create an entry for a machine
  // that never used COM.
  const auto it = process_com.find(root);
  return it == process_com.end() ? 0 : it->second.initialised;
}

}  // namespace sim

// The block holds a 4-byte length, the text and a terminator, and the caller gets the address of
// the text. For "ab" that is 4 + 3 * 2 = 10 bytes with a stored length of 4. The copy ends at the
// first null character.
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

// Steps back over the length to the start of the block. Only pointers from SysAllocString may be
// passed, as a pointer to ordinary text has no such prefix.
void SysFreeString(BSTR text) {
  if (text) std::free(reinterpret_cast<uint8_t*>(text) - 4);
}

UINT SysStringLen(BSTR text) {
  if (!text) return 0;
  uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<uint8_t*>(text) - 4, 4);
  // The prefix counts bytes without the terminator, so a stored 4 means two characters.
  return bytes / sizeof(OLECHAR);
}

// Sets the type and frees nothing, so it suits a VARIANT with undefined content. One that holds a
// string or an array needs VariantClear instead.
void VariantInit(VARIANT* value) {
  if (value) value->vt = VT_EMPTY;
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) {
  Call call("SafeArrayCreate", std::to_string(vt));
  if (call.faulted()) return nullptr;
  // Only one-dimensional byte arrays are supported, which is the one array type that the WMI
  // properties here use.
  if (vt != VT_UI1 || dims != 1 || !bounds) return call.fail(ERROR_INVALID_PARAMETER, nullptr);
  auto* array = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
  if (!array) return call.fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  array->cDims = 1;
  array->cbElements = 1;
  array->rgsabound[0] = bounds[0];
  // Exactly the elements (one byte for an empty array, so the block exists).
  array->pvData = std::malloc(bounds[0].cElements == 0 ? 1 : bounds[0].cElements);
  if (!array->pvData) {
    std::free(array);
    return call.fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }
  // Elements start as zeros. An empty array skips this, and its single spare byte is not an
  // element.
  if (bounds[0].cElements != 0) std::memset(array->pvData, 0, bounds[0].cElements);
  return array;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (!array) return S_OK;
  // A pointer handed out by SafeArrayAccessData may still be in use, so nothing is freed and the
  // caller must unlock and destroy again.
  if (array->cLocks != 0) return static_cast<HRESULT>(0x8002000D);  // DISP_E_ARRAYISLOCKED
  std::free(array->pvData);
  std::free(array);
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (!array || !data) return E_INVALIDARG;
  // Accesses nest. Each one needs its own SafeArrayUnaccessData before the array can be destroyed.
  ++array->cLocks;
  *data = array->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
  if (!array || array->cLocks == 0) return E_INVALIDARG;
  --array->cLocks;
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound) {
  if (!array || !bound || dim != 1) return E_INVALIDARG;
  *bound = array->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound) {
  // Only dimension 1 exists, counted from 1. The upper bound is the last index and not the count:
  // 16 elements from 0 give 15, and an empty array gives -1, so upper - lower + 1 is the length in
  // both cases.
  if (!array || !bound || dim != 1) return E_INVALIDARG;
  *bound = array->rgsabound[0].lLbound + static_cast<LONG>(array->rgsabound[0].cElements) - 1;
  return S_OK;
}

HRESULT VariantClear(VARIANT* value) {
  if (!value) return E_INVALIDARG;
  if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
  if (value->vt == (VT_ARRAY | VT_UI1)) SafeArrayDestroy(value->parray);
  // Wiping the pointer along with the type means that a second clear finds nothing to free.
  std::memset(value, 0, sizeof(*value));
  value->vt = VT_EMPTY;
  return S_OK;
}

HRESULT CoInitializeEx(LPVOID reserved, DWORD co_init) {
  Call call("CoInitializeEx", std::to_string(co_init));
  if (call.faulted()) return faulted_result(call);
  // COINIT_APARTMENTTHREADED is the only flag understood; without it the thread joins the
  // multithreaded apartment.
  if (co_init & ~COINIT_APARTMENTTHREADED) return call.fail(ERROR_INVALID_PARAMETER, E_INVALIDARG);
  const bool multithreaded = (co_init & COINIT_APARTMENTTHREADED) == 0;
  ThreadCom& t = thread_com[call.machine().root()];
  // The mode is fixed while the thread is initialised. After the matching CoUninitialize calls
  // bring the count to 0, either mode can be chosen again.
  if (t.count > 0 && t.multithreaded != multithreaded) return call.fail(ERROR_INVALID_FUNCTION, RPC_E_CHANGED_MODE);
  // S_FALSE is a success too: the call is counted below and needs its own CoUninitialize.
  const HRESULT hr = t.count > 0 ? S_FALSE : S_OK;
  t.multithreaded = multithreaded;
  ++t.count;
  // Only the count shared between threads needs the lock. It is reached after all checks, so a
  // refused call changes neither count.
  std::lock_guard<std::mutex> lock(com_mutex);
  ++process_com[call.machine().root()].initialised;
  return hr;
}

void CoUninitialize() {
  Call call("CoUninitialize", "");
  const std::string root = call.machine().root();
  const auto it = thread_com.find(root);
  // A surplus call is ignored before the shared count is touched; otherwise one thread could
  // cancel another's initialisation.
  if (it == thread_com.end() || it->second.count == 0) return;
  --it->second.count;
  std::lock_guard<std::mutex> lock(com_mutex);
  ProcessCom& p = process_com[root];
  // With two threads initialised once each, the first to leave brings the count to 1 and the
  // security setting stays; the second brings it to 0, and CoInitializeSecurity may be called
  // again.
  if (--p.initialised == 0) p.security_set = false;
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR security_descriptor, LONG auth_services_count,
                             SOLE_AUTHENTICATION_SERVICE* auth_services, void* reserved1, DWORD authn_level,
                             DWORD imp_level, void* auth_list, DWORD capabilities, void* reserved3) {
  Call call("CoInitializeSecurity", std::to_string(authn_level) + " " + std::to_string(imp_level));
  if (call.faulted()) return faulted_result(call);
  // The calling thread itself must have initialised COM; another thread's initialisation does not
  // count.
  if (!thread_has_com(call.machine())) return call.fail(ERROR_INVALID_FUNCTION, CO_E_NOTINITIALIZED);
  std::lock_guard<std::mutex> lock(com_mutex);
  ProcessCom& p = process_com[call.machine().root()];
  // The setting is made once for all threads on the machine. A second call fails even with the
  // same levels, which go to the journal and are not stored.
  if (p.security_set) return call.fail(ERROR_INVALID_FUNCTION, RPC_E_TOO_LATE);
  p.security_set = true;
  return S_OK;
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD class_context, REFIID iid, LPVOID* object) {
  Call call("CoCreateInstance", sim::format_guid(clsid));
  if (call.faulted()) return faulted_result(call);
  if (!object) return call.fail(ERROR_INVALID_PARAMETER, E_POINTER);
  *object = nullptr;
  // The output has been set to null by now, so a caller that ignores the error still finds no
  // stray pointer.
  if (!thread_has_com(call.machine())) return call.fail(ERROR_INVALID_FUNCTION, CO_E_NOTINITIALIZED);
  // The WMI locator is the only class registered, and only as an in-process server. CLSCTX values
  // are bits, so a context that includes others beside that one is accepted.
  if (std::memcmp(&clsid, &CLSID_WbemLocator, sizeof(GUID)) != 0 || !(class_context & CLSCTX_INPROC_SERVER)) {
    return call.fail(ERROR_NOT_FOUND, REGDB_E_CLASSNOTREG);
  }
  // The locator can be requested only by its own interface; asking for IUnknown fails too.
  if (std::memcmp(&iid, &IID_IWbemLocator, sizeof(GUID)) != 0) return call.fail(ERROR_INVALID_PARAMETER, E_NOINTERFACE);
  *object = static_cast<IWbemLocator*>(new Locator());
  return S_OK;
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authn_service, DWORD authz_service, OLECHAR* server_principal_name,
                          DWORD authn_level, DWORD imp_level, RPC_AUTH_IDENTITY_HANDLE auth_info, DWORD capabilities) {
  Call call("CoSetProxyBlanket", std::to_string(authn_service) + " " + std::to_string(authn_level));
  if (call.faulted()) return faulted_result(call);
  // Any proxy that is not null is accepted. The levels go to the journal and have no effect on
  // later calls.
  if (!proxy) return call.fail(ERROR_INVALID_PARAMETER, E_INVALIDARG);
  return S_OK;
}
