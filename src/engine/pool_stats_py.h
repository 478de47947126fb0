// The pool's methods of both engines: pool_stats(), which returns a PoolStats
// object, and expire_connections(). Each is a template over the engine's face
// (engine/engine_face_py.h, blocking/blocking_engine_py.h), instantiated where
// the class's method table is.
#pragma once

#include <utility>

#include "binding/binding.h"
#include "core/pool_stats.h"

namespace kestrune {

extern binding::ClassCell pool_stats_class;

// The new object, or the error of making it. Lock held.
binding::PyResult<binding::Ref> new_pool_stats_object(PoolStats stats);

namespace pool_methods {

// The pool's state and counters now: a moment of the slots mutex and of the
// semaphore's, no wait for any call.
template <class Face>
binding::PyResult<binding::Ref> pool_stats(PyObject* self) {
    auto me = Face::borrow(self);
    if (!me) return std::move(me).error();
    return new_pool_stats_object((*me)->core->pool->stats());
}

// The idle connections are disconnected here, with the interpreter lock
// released: a server that has gone away can keep a disconnect waiting.
template <class Face>
binding::PyResult<binding::Ref> expire_connections(PyObject* self) {
    auto me = Face::borrow(self);
    if (!me) return std::move(me).error();
    {
        binding::ReleaseGil released;
        (*me)->core->pool->expire();
    }
    return binding::none();
}

// The system the engine's connection string names, or None: what the
// OpenTelemetry instrumentation reports as server.address.
template <class Face>
binding::PyResult<binding::Ref> server_address(PyObject* self) {
    auto me = Face::borrow(self);
    if (!me) return std::move(me).error();
    const auto& address = (*me)->core->pool->connector().server_address();
    if (!address) return binding::none();
    return binding::text_to_python(*address);
}

inline constexpr char kPoolStatsDoc[] =
    "pool_stats($self)\n--\n\n"
    "Devuelve un `PoolStats` con el estado del pool en este momento (conexiones\n"
    "abiertas, libres, en uso, abriendose, llamadas esperando) y sus cuentas desde\n"
    "que se creo el engine. No espera a ninguna llamada.";

inline constexpr char kExpireConnectionsDoc[] =
    "expire_connections($self)\n--\n\n"
    "Cierra ahora las conexiones libres del pool; las que estan en uso (o\n"
    "abriendose) se cierran al volver, en lugar de quedar libres. Las llamadas\n"
    "siguientes usan conexiones nuevas. Sirve tras un cambio de servidor.";

template <class Face>
PyMethodDef pool_stats_def() noexcept {
    return binding::method_noargs<&pool_stats<Face>>("pool_stats", kPoolStatsDoc);
}

template <class Face>
PyMethodDef expire_connections_def() noexcept {
    return binding::method_noargs<&expire_connections<Face>>("expire_connections", kExpireConnectionsDoc);
}

inline constexpr char kServerAddressDoc[] =
    "_server_address($self)\n--\n\n"
    "El sistema al que conecta el engine segun su cadena de conexion (SYSTEM, si no\n"
    "SERVER o HOSTNAME), o None.";

template <class Face>
PyMethodDef server_address_def() noexcept {
    return binding::method_noargs<&server_address<Face>>("_server_address", kServerAddressDoc);
}

}  // namespace pool_methods

}  // namespace kestrune
