// The test build's extra export `__testing`: failure injection and native feeders.
#pragma once

#include <napi.h>

namespace mirel::lattis_node {

void add_test_exports(Napi::Env env, Napi::Object exports);

}  // namespace mirel::lattis_node
