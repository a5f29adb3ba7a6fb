# Third-party code for the Windows cross build. Nothing here may come from the
# host's /usr/include: those headers belong to the host compiler's platform.
#   qiv_sqlite      the pinned SQLite amalgamation (scripts/fetch-sqlite.sh), built as a static C library
#   qiv_json        nlohmann/json headers, copied into a private include dir
#   qiv_cli11       CLI11 headers, likewise
#   qiv_gtest       GoogleTest built from the Debian source package
#   qiv_gtest_main  GoogleTest's main()

set(QIV_SQLITE_DIR "${CMAKE_SOURCE_DIR}/build/third_party/sqlite"
    CACHE PATH "Directory holding sqlite3.c and sqlite3.h (see scripts/fetch-sqlite.sh)")
set(QIV_GOOGLETEST_SOURCE_DIR "/usr/src/googletest/googletest"
    CACHE PATH "GoogleTest sources (Debian package googletest)")
set(QIV_HOST_INCLUDE_DIR "/usr/include"
    CACHE PATH "Where the host's header-only libraries (nlohmann, CLI) are copied from")

if(NOT EXISTS "${QIV_SQLITE_DIR}/sqlite3.c" OR NOT EXISTS "${QIV_SQLITE_DIR}/sqlite3.h")
  message(FATAL_ERROR "SQLite amalgamation missing in ${QIV_SQLITE_DIR}; run scripts/fetch-sqlite.sh")
endif()

# -------------------------------------------------------------------- SQLite
add_library(qiv_sqlite STATIC "${QIV_SQLITE_DIR}/sqlite3.c")
set_target_properties(qiv_sqlite PROPERTIES LINKER_LANGUAGE C)
target_include_directories(qiv_sqlite SYSTEM PUBLIC "${QIV_SQLITE_DIR}")
# Third-party code: optimised even in debug builds (it is hot in every test),
# and its warnings are not ours to fix.
target_compile_options(qiv_sqlite PRIVATE -O2 -w)
target_compile_definitions(qiv_sqlite PRIVATE SQLITE_THREADSAFE=1 SQLITE_DEFAULT_FOREIGN_KEYS=0
                                              SQLITE_OMIT_LOAD_EXTENSION)

# ------------------------------------------------------ header-only libraries
set(QIV_PRIVATE_INCLUDE_DIR "${CMAKE_BINARY_DIR}/third_party/include")
foreach(dir nlohmann CLI)
  if(NOT EXISTS "${QIV_HOST_INCLUDE_DIR}/${dir}")
    message(FATAL_ERROR "${QIV_HOST_INCLUDE_DIR}/${dir} missing; run scripts/install-deps.sh")
  endif()
  file(COPY "${QIV_HOST_INCLUDE_DIR}/${dir}" DESTINATION "${QIV_PRIVATE_INCLUDE_DIR}")
endforeach()

add_library(qiv_json INTERFACE)
target_include_directories(qiv_json SYSTEM INTERFACE "${QIV_PRIVATE_INCLUDE_DIR}")
add_library(qiv_cli11 INTERFACE)
target_include_directories(qiv_cli11 SYSTEM INTERFACE "${QIV_PRIVATE_INCLUDE_DIR}")

# --------------------------------------------------------------- GoogleTest
if(NOT EXISTS "${QIV_GOOGLETEST_SOURCE_DIR}/src/gtest-all.cc")
  message(FATAL_ERROR "GoogleTest sources missing in ${QIV_GOOGLETEST_SOURCE_DIR}; run scripts/install-deps.sh")
endif()
add_library(qiv_gtest STATIC "${QIV_GOOGLETEST_SOURCE_DIR}/src/gtest-all.cc")
target_include_directories(qiv_gtest SYSTEM PUBLIC "${QIV_GOOGLETEST_SOURCE_DIR}/include")
target_include_directories(qiv_gtest PRIVATE "${QIV_GOOGLETEST_SOURCE_DIR}")
target_compile_options(qiv_gtest PRIVATE -w)
target_link_libraries(qiv_gtest PUBLIC Threads::Threads)

add_library(qiv_gtest_main STATIC "${QIV_GOOGLETEST_SOURCE_DIR}/src/gtest_main.cc")
target_compile_options(qiv_gtest_main PRIVATE -w)
target_link_libraries(qiv_gtest_main PUBLIC qiv_gtest)
