#pragma once

// System information (maker, model, firmware of the machine) through WMI in ROOT\CIMV2.
// COM is initialised and ended within each call; nothing is cached.

#include <string>

#include "port/win32.h"

namespace kavri {

// One attribute by the key the LED configuration uses: "sys_vendor"
// (Win32_ComputerSystem.Manufacturer), "product_name" (Win32_ComputerSystem.Model),
// "product_version" (Win32_ComputerSystemProduct.Version), "bios_version"
// (Win32_BIOS.SMBIOSBIOSVersion); any other key, case included, is asked for as that
// property of Win32_ComputerSystem. 0 with the value in *out, -1 on any failure (logged
// with the thread's last Windows error).
int get_sysinfo(std::string* out, std::string key);

// Runs "SELECT * FROM <cls>" in the namespace and reads `property` of every object, so
// *out ends with the last object's value: a text as UTF-8, a null value as "", a 32-bit
// integer in decimal. An empty result leaves *out as it was. 0, or -1 when a COM step
// fails (its HRESULT logged), when an object lacks the property or when the value is of
// another type. Security already set in this process (RPC_E_TOO_LATE) is no failure.
int wmi_query(const WCHAR* name_space, const WCHAR* property, std::string cls, std::string* out);

// Creates the WMI locator and connects to the namespace. 0 with both interfaces owned by
// the caller; -1 after releasing what was made and calling CoUninitialize once.
int wmi_connect(IWbemLocator** locator, IWbemServices** services, const WCHAR* name_space);

}  // namespace kavri
