// The MQTT client library is loaded when the first transfer through a broker needs it, not at
// start: most commands never use it, and loading it (with its TLS library) costs every process
// that links the core. The functions the broker link calls are defined here and forward to the
// library's own; when it cannot be loaded they fail as the library does when it has no support
// (MOSQ_ERR_NOT_SUPPORTED, or no client), so the link reports the broker as unavailable.
#include <dlfcn.h>
#include <mosquitto.h>

#include <type_traits>

namespace {

// The library is opened once, on the first call, and a failure is remembered too: a library
// installed later is not noticed until the process restarts. RTLD_NOW makes unresolved functions
// fail here instead of in the middle of a transfer, and RTLD_LOCAL keeps the library's names out
// of the global scope. Looking a name up through this handle matters, because a global lookup
// could find the forwarder of the same name below and call it forever. The handle is not closed,
// since the forwarders keep pointers into the library.
void* mosquittoSymbol(const char* name) {
  static void* const library = ::dlopen("libmosquitto.so.1", RTLD_NOW | RTLD_LOCAL);
  return library ? ::dlsym(library, name) : nullptr;
}

// Gives the failure value that fits the return type: null for a function returning a pointer, the
// error code for one returning int. The choice is made at compile time, as neither value would
// convert to the other type. Void functions do not come here; the macro handles them itself.
template <typename R>
R unsupported() {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return MOSQ_ERR_NOT_SUPPORTED;
  }
}

}  // namespace

// Defines one forwarder. The type of the real function comes from the declaration in mosquitto.h,
// and since C linkage allows no overloads, a parameter list that differs from the header does not
// compile. Each forwarder looks its function up on its first call and keeps the pointer, null
// included. The last argument carries its own parentheses, so "real arguments" becomes a call such
// as real(client, force). When the pointer is null, a void function does nothing.
#define CORVANE_MOSQUITTO(R, name, parameters, arguments)                                    \
  extern "C" R name parameters {                                                             \
    static const auto real = reinterpret_cast<decltype(&name)>(mosquittoSymbol(#name));      \
    if constexpr (std::is_void_v<R>) {                                                       \
      if (real) real arguments;                                                              \
    } else {                                                                                 \
      return real ? real arguments : unsupported<R>();                                       \
    }                                                                                        \
  }

using Property = mosquitto_property;

// With no library, this one returns MOSQ_ERR_NOT_SUPPORTED and mosquitto_new below returns null,
// so a caller must check both before going on. A further library function used by the broker link
// needs its own entry in this list, with the parameters in the header's order and the same names
// repeated in the last argument.
CORVANE_MOSQUITTO(int, mosquitto_lib_init, (void), ())
CORVANE_MOSQUITTO(struct mosquitto*, mosquitto_new, (const char* id, bool clean, void* object), (id, clean, object))
CORVANE_MOSQUITTO(void, mosquitto_destroy, (struct mosquitto * client), (client))
CORVANE_MOSQUITTO(int, mosquitto_int_option, (struct mosquitto * client, enum mosq_opt_t option, int value),
                  (client, option, value))
CORVANE_MOSQUITTO(int, mosquitto_connect_bind_v5,
                  (struct mosquitto * client, const char* host, int port, int keepalive, const char* bind,
                   const Property* properties),
                  (client, host, port, keepalive, bind, properties))
CORVANE_MOSQUITTO(int, mosquitto_disconnect_v5, (struct mosquitto * client, int reason, const Property* properties),
                  (client, reason, properties))
CORVANE_MOSQUITTO(int, mosquitto_loop_start, (struct mosquitto * client), (client))
CORVANE_MOSQUITTO(int, mosquitto_loop_stop, (struct mosquitto * client, bool force), (client, force))
CORVANE_MOSQUITTO(int, mosquitto_username_pw_set, (struct mosquitto * client, const char* user, const char* password),
                  (client, user, password))
CORVANE_MOSQUITTO(int, mosquitto_tls_set,
                  (struct mosquitto * client, const char* cafile, const char* capath, const char* certfile,
                   const char* keyfile, int (*password)(char*, int, int, void*)),
                  (client, cafile, capath, certfile, keyfile, password))
CORVANE_MOSQUITTO(int, mosquitto_will_set_v5,
                  (struct mosquitto * client, const char* topic, int length, const void* payload, int qos, bool retain,
                   Property* properties),
                  (client, topic, length, payload, qos, retain, properties))
CORVANE_MOSQUITTO(int, mosquitto_publish_v5,
                  (struct mosquitto * client, int* mid, const char* topic, int length, const void* payload, int qos,
                   bool retain, const Property* properties),
                  (client, mid, topic, length, payload, qos, retain, properties))
CORVANE_MOSQUITTO(int, mosquitto_subscribe_v5,
                  (struct mosquitto * client, int* mid, const char* pattern, int qos, int options,
                   const Property* properties),
                  (client, mid, pattern, qos, options, properties))
CORVANE_MOSQUITTO(int, mosquitto_property_add_int32, (Property * *list, int identifier, uint32_t value),
                  (list, identifier, value))
CORVANE_MOSQUITTO(void, mosquitto_property_free_all, (Property * *list), (list))
CORVANE_MOSQUITTO(const Property*, mosquitto_property_read_int32,
                  (const Property* list, int identifier, uint32_t* value, bool skipFirst),
                  (list, identifier, value, skipFirst))
CORVANE_MOSQUITTO(void, mosquitto_connect_v5_callback_set,
                  (struct mosquitto * client, void (*callback)(struct mosquitto*, void*, int, int, const Property*)),
                  (client, callback))
CORVANE_MOSQUITTO(void, mosquitto_disconnect_v5_callback_set,
                  (struct mosquitto * client, void (*callback)(struct mosquitto*, void*, int, const Property*)),
                  (client, callback))
CORVANE_MOSQUITTO(void, mosquitto_publish_v5_callback_set,
                  (struct mosquitto * client, void (*callback)(struct mosquitto*, void*, int, int, const Property*)),
                  (client, callback))
CORVANE_MOSQUITTO(void, mosquitto_subscribe_v5_callback_set,
                  (struct mosquitto * client,
                   void (*callback)(struct mosquitto*, void*, int, int, const int*, const Property*)),
                  (client, callback))
CORVANE_MOSQUITTO(void, mosquitto_message_v5_callback_set,
                  (struct mosquitto * client,
                   void (*callback)(struct mosquitto*, void*, const struct mosquitto_message*, const Property*)),
                  (client, callback))

#undef CORVANE_MOSQUITTO
