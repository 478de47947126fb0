// The shared reference to a runtime, without the runtime's own header: held
// by what an engine or an ADBC database hands out (streams, a TableSync) so
// the runtime outlives them.
#pragma once

#include <memory>

namespace kestrune {

class Runtime;

using RuntimeHandle = std::shared_ptr<Runtime>;

}  // namespace kestrune
