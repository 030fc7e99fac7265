#include "MosquittoLibrary.h"

#include <mosquitto.h>

void MosquittoLibrary::ensureInitialised()
{
    // A function-local static: initialised once even if threads race, destroyed after main().
    static MosquittoLibrary library;
}

MosquittoLibrary::MosquittoLibrary()
{
    mosquitto_lib_init();
}

MosquittoLibrary::~MosquittoLibrary()
{
    mosquitto_lib_cleanup();
}
