#include "FuzzSupport.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace {

void dropMessage(QtMsgType, const QMessageLogContext &, const QString &)
{
}

} // namespace

namespace fuzz {

void init()
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    if (QCoreApplication::instance())
        return;
    // Never deleted: the fuzzer ends the process, and Qt objects may outlive any scope here.
    new QCoreApplication(argc, argv);
    // Millions of inputs would otherwise spend their time printing warnings.
    if (qEnvironmentVariableIntValue("TESSAN_FUZZ_LOG") == 0)
        qInstallMessageHandler(dropMessage);
}

void fail(const char *file, int line, const char *condition)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

} // namespace fuzz
