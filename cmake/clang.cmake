# clang for the sanitizer and fuzzing builds (libFuzzer comes only with clang).
# clang 16 compiles libstdc++ 12's <expected> but still announces the concepts
# level of C++20's draft, below what that header asks for; the feature the header
# needs (conditionally trivial special members) is there, so the announced level
# is raised for these builds only.
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)
set(CMAKE_CXX_FLAGS_INIT "-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined")
