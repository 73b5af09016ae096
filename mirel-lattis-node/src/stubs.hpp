// Methods whose core operations are not built yet: each throws Internal naming itself.
#pragma once

#include <fmt/format.h>

#include "classes.hpp"

namespace mirel::lattis_node {

inline LattisError not_built_error(std::string_view name) {
  return LattisError::internal(fmt::format("{} is not available in this build yet", name));
}

template <typename T, const char* Name>
Napi::Value stub(const Napi::CallbackInfo& info, T&) {
  throw_lattis(info.Env(), not_built_error(Name));
}

template <typename T, const char* Name>
napi_property_descriptor stub_method(const char* name) {
  return method<T, stub<T, Name>>(name);
}

inline constexpr char kConnect[] = "connect";
inline constexpr char kEnableLocalDiscovery[] = "enableLocalDiscovery";
inline constexpr char kNetworkChange[] = "networkChange";

}  // namespace mirel::lattis_node
