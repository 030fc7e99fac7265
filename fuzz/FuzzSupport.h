#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>

// What every fuzz target needs: a Qt application object for timers and sockets,
// quiet logging (TESSAN_FUZZ_LOG=1 shows the lines), and checks that end the run
// with a crash, so that libFuzzer keeps the input that broke a rule.
namespace fuzz {

// Call first in every input; only the first call does something.
void init();

[[noreturn]] void fail(const char *file, int line, const char *condition);

inline QByteArray bytes(const std::uint8_t *data, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), int(size));
}

} // namespace fuzz

#define FUZZ_CHECK(condition) ((condition) ? void(0) : fuzz::fail(__FILE__, __LINE__, #condition))
