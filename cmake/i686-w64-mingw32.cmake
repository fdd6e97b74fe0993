# Cross-build for 32-bit Windows with Debian's mingw-w64, win32 thread model.
# The same file builds QvLensor itself and, shipped in the SDK's cmake/
# folder, programs that use the SDK.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER   i686-w64-mingw32-gcc-win32)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-win32)
set(CMAKE_RC_COMPILER  i686-w64-mingw32-windres)
set(CMAKE_DLLTOOL      i686-w64-mingw32-dlltool)

# Headers, libraries and packages come from the target's tree only, as cross
# toolchains usually have it. The prefixes given in CMAKE_PREFIX_PATH count as
# part of that tree, and so does the SDK this file belongs to: find_package
# finds them as it would on a native build.
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32 ${CMAKE_PREFIX_PATH})
get_filename_component(_qv_toolchain_sdk "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(EXISTS "${_qv_toolchain_sdk}/lib/cmake/QvLensor/QvLensorConfig.cmake")
    list(APPEND CMAKE_FIND_ROOT_PATH "${_qv_toolchain_sdk}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# In the project's tree, tests run under Wine through this wrapper (a timeout,
# the project's prefix).
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run")
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run)
endif()
unset(_qv_toolchain_sdk)
