/*
 * Defines the job that opens one real connection, and instantiates the pool templates over
 * ConnectionManager here once.
 */
#include "core/pool_impl.h"

namespace kestrune {

Result<PooledConnection> ConnectionManager::OpenJob::operator()() const {
    return open_connection(connection_string.reveal(), login_timeout);
}

template class BasicConnectionPool<ConnectionManager>;
template class BasicHandedOutConnection<ConnectionManager>;

}  // namespace kestrune
