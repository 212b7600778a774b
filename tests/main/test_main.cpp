// The main function of every test program.
//
// Tests start run-time tasks that may outlive them (a sign-in still waiting on the network, a background account
// switch). Returning from main would run atexit handlers and static destructors (libcurl's and OpenSSL's among
// them) under those pool threads. The program itself ends with _exit for the same reason (shell/builder.cpp), so
// the tests end the same way, after the leak check that a sanitizer build would otherwise run at exit.

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
    if (result == 0 && __lsan_do_recoverable_leak_check() != 0)
        std::_Exit(1);
#endif
    std::_Exit(result);
}
