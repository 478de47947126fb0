/*
 * Turns the Python arguments of connect and from_env into a resolved connection string plus engine
 * options. Each argument is converted in turn, and the first error is returned at once, so later
 * arguments are never read. from_env reads its credentials from the environment, and only after
 * the caller's check has passed.
 */
#include "engine/connect_inputs_py.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/credentials_py.h"
#include "config/engine_options_py.h"
#include "exceptions/exceptions_py.h"

namespace kestrune {

using namespace binding;

PyResult<ConnectInputs> connect_inputs(const Args& args) {
    auto credentials = extract_credentials(args, 0);
    if (!credentials) return std::move(credentials).error();
    auto options = engine_options_argument(args, 1);
    if (!options) return std::move(options).error();
    // The error of the resolution step is brought into the PyResult form that this function
    // returns, so it propagates like the argument errors above.
    auto connection_string = to_py_result(resolve_connection_string(**credentials));
    if (!connection_string) return std::move(connection_string).error();
    return ConnectInputs{std::move(connection_string).value(), std::move(options).value()};
}

PyResult<ConnectInputs> from_env_inputs(const Args& args, PyResult<void> (*check)()) {
    auto client_code = args.to<std::string>(0);
    if (!client_code) return std::move(client_code).error();
    auto environment = args.to_optional<std::string>(1);
    if (!environment) return std::move(environment).error();
    // A bad `options` is reported before any variable is read.
    auto options = engine_options_argument(args, 2);
    if (!options) return std::move(options).error();
    // Db2iEngine.from_env passes AsyncFace::before_data here, which always succeeds, so for that
    // class nothing stops the call at this point.
    if (auto checked = check(); !checked) return std::move(checked).error();
    std::optional<std::string_view> env_name;
    // The view points into `environment`, which lives until the function returns, so it stays
    // valid for the call below.
    if (environment.value()) env_name = *environment.value();
    auto credentials = to_py_result(credentials_from_environment(client_code.value(), env_name));
    if (!credentials) return std::move(credentials).error();
    auto connection_string = to_py_result(resolve_connection_string(credentials.value()));
    if (!connection_string) return std::move(connection_string).error();
    return ConnectInputs{std::move(connection_string).value(), std::move(options).value()};
}

}  // namespace kestrune
