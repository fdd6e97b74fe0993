# Run after QvLensor.dll is linked, before it is stripped:
#   cmake -DOBJDUMP=... -DIMAGE=QvLensor.dll -DLIMIT=16 -DLIMIT_AT=... -P check_destructors.cmake
# The library's start file keeps the destructors of its globals in a table of
# LIMIT slots (kMostDestructors), filled by the atexit calls that the compiler
# puts into the globals' initialisers (and into the first use of a function's
# static local); one that does not fit fails the attach. Each call of atexit
# in the linked image registers one destructor at most once, so their number
# is what the table must hold, whatever the optimiser merged: more than LIMIT
# fails the build here.
foreach(variable OBJDUMP IMAGE LIMIT LIMIT_AT)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "check_destructors.cmake needs -D${variable}=...")
    endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${IMAGE}
    OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} cannot read ${IMAGE}: ${errors}")
endif()
# The start file's atexit must be there, by name, for its calls to be seen.
if(NOT listing MATCHES "\n[0-9a-f]+ <_atexit>:\n")
    message(FATAL_ERROR "${IMAGE} has no function _atexit of its own: the count of its globals' destructors "
                        "cannot be taken (is the start file's atexit still in the link, and the image not stripped?)")
endif()

# Each call or jump to _atexit, named by the function it is in.
# (Characters that a CMake list treats as its own are taken out first.)
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "[" "(" listing "${listing}")
string(REPLACE "]" ")" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
# A call of the runtime's other registrations would pass the table by.
set(count 0)
set(sites "")
set(bypasses "")
set(function "")
foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-f]+ <(.+)>:$")
        set(function ${CMAKE_MATCH_1})
    elseif(line MATCHES "^ *([0-9a-f]+):[ \t]+(call|jmp)[a-z]*[ \t]+[0-9a-f]+ <_atexit>$")
        math(EXPR count "${count} + 1")
        list(APPEND sites "${CMAKE_MATCH_1} in ${function}")
    elseif(line MATCHES "^ *([0-9a-f]+):[ \t]+(call|jmp)[a-z]*[ \t]+[0-9a-f]+ <(__onexit|___dllonexit|___cxa_atexit)>$")
        list(APPEND bypasses "${CMAKE_MATCH_1} in ${function}: ${CMAKE_MATCH_3}")
    endif()
endforeach()

if(bypasses)
    list(JOIN bypasses "\n  " bypasses)
    message(FATAL_ERROR "QvLensor.dll registers destructors past the start file's table (kMostDestructors, "
                        "${LIMIT_AT}), which alone runs them at the detach:\n  ${bypasses}")
endif()

if(count GREATER LIMIT)
    list(JOIN sites "\n  " sites)
    message(FATAL_ERROR "QvLensor.dll registers up to ${count} destructors of globals, and the start file's "
                        "table holds ${LIMIT} (kMostDestructors, ${LIMIT_AT}): the attach would fail. "
                        "Give fewer globals a destructor, or make the table larger. The calls of atexit:\n  ${sites}")
endif()
message(STATUS "QvLensor.dll registers up to ${count} destructors of globals; the start file's table holds ${LIMIT}")
