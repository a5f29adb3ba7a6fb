# Cross-compiling for 64-bit Windows with mingw-w64 (posix thread model, which
# std::thread and std::mutex need). Every executable links the GCC and C++
# runtimes statically so that it runs on a bare Windows (or Wine) without DLLs
# beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QIV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QIV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QIV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QIV_MINGW_TRIPLE}-windres)

# Look for libraries and headers in the cross environment only, never on the host.
set(CMAKE_FIND_ROOT_PATH /usr/${QIV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run the .exe files under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
