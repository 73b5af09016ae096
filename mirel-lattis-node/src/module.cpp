// Registration: the four classes and the function, defined in each environment that
// loads the module.
#include "batch_buffers.hpp"
#include "classes.hpp"

#ifdef MIREL_LATTIS_NODE_TESTING
#include "test_exports.hpp"
#endif

namespace mirel::lattis_node {

Napi::Function define_class(Napi::Env env, const char* name, napi_callback constructor,
                            const std::vector<napi_property_descriptor>& props) {
  // Methods go onto the prototype as plain functions, so that a wrong receiver reaches our
  // own tag check (which names the expected struct) instead of the engine's receiver check.
  std::vector<napi_property_descriptor> statics;
  std::vector<napi_property_descriptor> methods;
  for (const auto& p : props) {
    if (p.attributes & napi_static) {
      statics.push_back(p);
      continue;
    }
    // A named function, shown by name in stack traces.
    napi_property_descriptor named = p;
    NAPI_THROW_IF_FAILED(env, napi_create_function(env, p.utf8name, NAPI_AUTO_LENGTH, p.method, nullptr, &named.value),
                         Napi::Function());
    named.method = nullptr;
    methods.push_back(named);
  }
  napi_value cls = nullptr;
  NAPI_THROW_IF_FAILED(env,
                       napi_define_class(env, name, NAPI_AUTO_LENGTH, constructor, nullptr, statics.size(),
                                         statics.data(), &cls),
                       Napi::Function());
  Napi::Function fn(env, cls);
  Napi::Object prototype = fn.Get("prototype").As<Napi::Object>();
  NAPI_THROW_IF_FAILED(env, napi_define_properties(env, prototype, methods.size(), methods.data()), Napi::Function());
  return fn;
}

namespace {

Napi::Object init(Napi::Env env, Napi::Object exports) {
  park_runtimes_at_exit();
  auto owned = std::make_unique<EnvData>();
  EnvData* data = owned.get();
  env.SetInstanceData(data);
  (void)owned.release();  // the environment's finalizer deletes it
  data->settlements = Settlements::create(env);
  data->batch_helper = make_batch_helper(env);

  auto add = [&](const char* name, Napi::Function cls, Napi::FunctionReference& ref) {
    ref = Napi::Persistent(cls);
    exports.Set(name, cls);
  };
  add("LattisEndpoint", define_endpoint_class(env), data->endpoint_class);
  add("LattisConnection", define_connection_class(env), data->connection_class);
  add("LattisInbox", define_inbox_class(env), data->inbox_class);
  add("LattisCancelToken", define_token_class(env), data->token_class);

  napi_value fn = nullptr;
  if (napi_create_function(env, "nodeIdForSecretKey", NAPI_AUTO_LENGTH, js_entry<node_id_for_secret_key>, nullptr,
                           &fn) != napi_ok) {
    throw Napi::Error::New(env, "Failed to register function `node_id_for_secret_key`");
  }
  exports.Set("nodeIdForSecretKey", Napi::Value(env, fn));
#ifdef MIREL_LATTIS_NODE_TESTING
  add_test_exports(env, exports);
#endif
  return exports;
}

// Registration in an environment that is being torn down (a Worker terminated while it
// loads the module): every call into JavaScript fails and no exception can be thrown, so
// the failure is only reported where it can be, and registration ends without exports.
napi_value register_module(napi_env env, napi_value exports) noexcept {
  try {
    return init(Napi::Env(env), Napi::Object(env, exports));
  } catch (const Napi::Error& e) {
    try {
      e.ThrowAsJavaScriptException();
    } catch (...) {
    }
  } catch (const std::exception& e) {
    try {
      Napi::Error::New(env, e.what()).ThrowAsJavaScriptException();
    } catch (...) {
    }
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

}  // namespace mirel::lattis_node

NAPI_MODULE_INIT() { return mirel::lattis_node::register_module(env, exports); }
