#pragma once

#include <map>
#include <string>

namespace kavri_api_check {

// Name -> value of every listed constant, as our declarations give them and as the
// toolkit's headers do (NVML's only where the system has its header).
std::map<std::string, long long> ours();
std::map<std::string, long long> toolkit();

}  // namespace kavri_api_check
