#include "base/secret_text.h"

namespace kestrune {

void secure_zero(void* data, std::size_t size) noexcept {
    // A volatile pointer keeps the stores even when the memory is freed right after.
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

}  // namespace kestrune
