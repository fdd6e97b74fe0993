# The floors of the library's sources (README.md), checked at every build:
# cmake -DSOURCES=<src> -P floors.cmake. A folder includes from itself and
# from the folders it stands on, and from no other.
cmake_minimum_required(VERSION 3.16)
set(floor_manager manager)
set(floor_status manager status)
set(floor_interfaces manager interfaces)
set(floor_install manager status install)
set(floor_notify manager status notify)
set(floor_entry manager status interfaces install notify entry)
# Beside the floors, none of the library's: the face through which the tools
# take the code they share with it.
set(floor_internal manager status install internal)

file(GLOB_RECURSE files RELATIVE ${SOURCES} ${SOURCES}/*.h ${SOURCES}/*.cpp ${SOURCES}/*.S)
set(breaches "")
foreach(file ${files})
    string(REGEX MATCH "^[^/]+" folder ${file})
    if(NOT DEFINED floor_${folder})
        list(APPEND breaches "src/${folder}/ stands on no floor: give it one in floors.cmake and README.md")
        continue()
    endif()
    file(STRINGS ${SOURCES}/${file} includes REGEX "^#include \"[a-z_]+/")
    foreach(include ${includes})
        string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" used "${include}")
        if(NOT used IN_LIST floor_${folder})
            list(APPEND breaches "src/${file} includes from src/${used}/, which src/${folder}/ does not stand on")
        endif()
    endforeach()
endforeach()
if(breaches)
    list(JOIN breaches "\n  " text)
    message(FATAL_ERROR "includes that run back up the floors of src/ (README.md):\n  ${text}")
endif()
