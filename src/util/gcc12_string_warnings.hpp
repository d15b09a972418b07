#pragma once
// g++ 12, inlining std::string's copies of a few bytes into its own buffer (operator+ on a temporary,
// `std::string(a) + "b"`; assigning, inserting or constructing from a short literal), reports them as out of the
// string's bounds (-Warray-bounds), as overflowing it (-Wstringop-overflow), as reading past the literal
// (-Wstringop-overread) or as overlapping copies (-Wrestrict); none is true (a known g++ 12 fault, and with one
// of them off at a statement it reports the next). These turn exactly those four off between BEGIN and END,
// placed around the statement g++ names, so that every other warning, and these anywhere else, still fail CI.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define VORNA_GCC12_STRING_WARNINGS_BEGIN                                             \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Warray-bounds\"") \
      _Pragma("GCC diagnostic ignored \"-Wstringop-overflow\"")                       \
          _Pragma("GCC diagnostic ignored \"-Wstringop-overread\"") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define VORNA_GCC12_STRING_WARNINGS_END _Pragma("GCC diagnostic pop")
#else
#define VORNA_GCC12_STRING_WARNINGS_BEGIN
#define VORNA_GCC12_STRING_WARNINGS_END
#endif
