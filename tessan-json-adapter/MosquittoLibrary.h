#pragma once

// libmosquitto wants one initialisation per process before the first client
// and one clean-up after the last; both happen here, on first use and at exit.
class MosquittoLibrary
{
public:
    static void ensureInitialised();

private:
    MosquittoLibrary();
    ~MosquittoLibrary();
    MosquittoLibrary(const MosquittoLibrary &) = delete;
    MosquittoLibrary &operator=(const MosquittoLibrary &) = delete;
};
