/*
 * Defines the Python PoolStats class, a read-only object holding one PoolStats snapshot, whose
 * type build_pool_stats_type makes through pool_stats_class from the kAttributes getter table and
 * a repr slot. Each getter borrows the shared PoolStats from self and converts a single field:
 * integer counters through field_getter, wait times as floats, and close counts either for one
 * PoolCloseReason or in total. A failed borrow returns its error unchanged from every getter.
 */
#include "engine/pool_stats_py.h"

namespace kestrune {

namespace {
using namespace binding;
// Declared ahead because pool_stats_class names it before its definition below.
PyResult<Ref> build_pool_stats_type();
}  // namespace

ClassCell pool_stats_class{"PoolStats", &build_pool_stats_type};

// The snapshot is taken by value and handed to new_instance as the new object's PoolStats.
PyResult<Ref> new_pool_stats_object(PoolStats stats) { return new_instance(pool_stats_class, stats); }

namespace {

// Every getter and the repr go through this borrow, so all of them read the same shared value held
// by self.
PyResult<Shared<PoolStats>> borrow_stats(PyObject* self) {
    return borrow_shared<PoolStats>(self, pool_stats_class);
}

// The repr is the text pool_stats_text makes from the snapshot, converted to a Python string.
PyResult<Ref> stats_repr(PyObject* self) {
    PyResult<Shared<PoolStats>> me = borrow_stats(self);
    if (!me) return std::move(me).error();
    return text_to_python(pool_stats_text(**me));
}

// Member may point to any PoolStats field; field_getter does the conversion, and the table uses it
// for the integer counters.
template <auto Member>
PyResult<Ref> count(PyObject* self) {
    return field_getter<pool_stats_class, Member>(self);
}

// Only double members fit here; each becomes a Python float through PyFloat_FromDouble, checked
// covering a failed allocation.
template <double PoolStats::*Member>
PyResult<Ref> seconds(PyObject* self) {
    PyResult<Shared<PoolStats>> me = borrow_stats(self);
    if (!me) return std::move(me).error();
    return checked(PyFloat_FromDouble((**me).*Member));
}

// Reason is fixed per attribute at compile time, so each closed_* getter reads the count for
// exactly one reason.
template <PoolCloseReason Reason>
PyResult<Ref> closed_for(PyObject* self) {
    PyResult<Shared<PoolStats>> me = borrow_stats(self);
    if (!me) return std::move(me).error();
    return unsigned_to_python((*me)->closed(Reason));
}

// Reads closed_total() rather than adding the per-reason getters in Python.
PyResult<Ref> closed_total(PyObject* self) {
    PyResult<Shared<PoolStats>> me = borrow_stats(self);
    if (!me) return std::move(me).error();
    return unsigned_to_python((*me)->closed_total());
}

// One entry per Python attribute, each pairing a getter with its doc string; kAttributesEnd closes
// the table, as CPython's getset arrays require a terminating entry.
PyGetSetDef kAttributes[] = {
    attribute<count<&PoolStats::max_size>>("max_size", "Maximo de conexiones del pool: max(pool_size, 1)."),
    attribute<count<&PoolStats::size>>("size", "Conexiones abiertas del pool: libres mas en uso."),
    attribute<count<&PoolStats::idle>>("idle", "Conexiones abiertas libres."),
    attribute<count<&PoolStats::in_use>>(
        "in_use", "Conexiones entregadas a una llamada (o comprobandose antes de entregarse)."),
    attribute<count<&PoolStats::opening>>("opening", "Conexiones abriendose para el pool."),
    attribute<count<&PoolStats::waiting>>("waiting", "Llamadas esperando una conexion libre."),
    attribute<count<&PoolStats::checkouts>>(
        "checkouts", "Pedidos de conexion desde que se creo el engine, acabaran como acabaran."),
    attribute<count<&PoolStats::checkouts_waited>>("checkouts_waited",
                                                   "Pedidos que no hallaron conexion libre y esperaron."),
    attribute<seconds<&PoolStats::wait_total>>("wait_total",
                                               "Segundos de espera de todos esos pedidos juntos (float)."),
    attribute<seconds<&PoolStats::wait_longest>>("wait_longest", "Segundos de la espera mas larga (float)."),
    attribute<count<&PoolStats::checkout_timeouts>>(
        "checkout_timeouts", "Pedidos que acabaron en `PoolTimeout` (`EngineOptions.checkout_timeout`)."),
    attribute<count<&PoolStats::opened>>("opened", "Conexiones abiertas para el pool."),
    attribute<count<&PoolStats::open_failures>>("open_failures", "Aperturas de conexion que fallaron."),
    attribute<&closed_total>("closed",
                             "Conexiones del pool cerradas, por cualquier motivo (la suma de `closed_*`)."),
    attribute<&closed_for<PoolCloseReason::Dead>>("closed_dead",
                                                  "Cerradas al hallarse muertas antes de entregarse."),
    attribute<&closed_for<PoolCloseReason::Tainted>>(
        "closed_tainted", "Cerradas al volver con una sentencia que el driver no libero."),
    attribute<&closed_for<PoolCloseReason::Cancelled>>(
        "closed_cancelled", "Cerradas tras cancelar su sentencia (un stream o una llamada cancelados)."),
    attribute<&closed_for<PoolCloseReason::AfterLimit>>(
        "closed_after_limit",
        "Sacadas del pool porque un limite no pudo parar su sentencia; se cierran al volver."),
    attribute<&closed_for<PoolCloseReason::WithPool>>(
        "closed_with_pool", "Cerradas con el pool (`close()`) o al volver a el cerrado."),
    attribute<&closed_for<PoolCloseReason::Expired>>(
        "closed_expired", "Cerradas por `expire_connections()`, libres o al volver."),
    kAttributesEnd,
};

// The type stores a PoolStats value, exposes the attribute table read-only through getters, and
// uses stats_repr as its repr slot.
PyResult<Ref> build_pool_stats_type() {
    return TypeSpec::for_value<PoolStats>("PoolStats")
        .doc(
            "Estado y cuentas del pool de un engine, leidos en un momento (`pool_stats()`).\n"
            "Cada valor se lee por separado: una suma puede diferir en una llamada en curso.")
        .attributes(kAttributes)
        .slot(Py_tp_repr, unary_slot<&stats_repr>())
        .build();
}

}  // namespace

}  // namespace kestrune
