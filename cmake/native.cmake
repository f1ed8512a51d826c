# Native TyxOS programs: freestanding C++ linked with the project's linker
# script into static ELF64 executables of type EXEC at 0x400000.

set(NATIVE_COMPILE_OPTIONS
    -std=c++20 -O2 -g -Wall -Wextra
    -ffreestanding -fno-builtin -nostdinc++
    -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fno-stack-protector -fno-stack-clash-protection -fcf-protection=none
    -fno-pie -fno-pic -mno-red-zone
    -fno-tree-loop-distribute-patterns)

set(NATIVE_LINK_OPTIONS
    -nostdlib -static -no-pie
    -Wl,-T,${PROJECT_SOURCE_DIR}/runtime/native.ld
    -Wl,--build-id=none -Wl,-z,norelro -Wl,-z,noexecstack
    -Wl,-z,max-page-size=0x1000 -Wl,--no-dynamic-linker)

set(NATIVE_RUNTIME_SOURCES
    runtime/entry.cpp runtime/stubs.cpp runtime/memory.cpp
    runtime/process.cpp runtime/text.cpp runtime/decimal.cpp runtime/output.cpp)
list(TRANSFORM NATIVE_RUNTIME_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)

add_library(native_runtime OBJECT ${NATIVE_RUNTIME_SOURCES})
target_compile_options(native_runtime PRIVATE ${NATIVE_COMPILE_OPTIONS})
target_include_directories(native_runtime PUBLIC ${PROJECT_SOURCE_DIR}/runtime ${PROJECT_SOURCE_DIR})

# add_native_program(name sources...): one line per native program. The
# executable lands in ${CMAKE_BINARY_DIR}/bin.
function(add_native_program name)
    add_executable(${name} ${ARGN} $<TARGET_OBJECTS:native_runtime>)
    target_compile_options(${name} PRIVATE ${NATIVE_COMPILE_OPTIONS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/runtime ${PROJECT_SOURCE_DIR})
    target_link_options(${name} PRIVATE ${NATIVE_LINK_OPTIONS})
    set_target_properties(${name} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
        LINK_DEPENDS ${PROJECT_SOURCE_DIR}/runtime/native.ld)
    set_property(GLOBAL APPEND PROPERTY NATIVE_PROGRAMS ${name})
endfunction()

# add_host_module(name sources...): native modules compiled for the host,
# for unit tests against the fake kernel (which provides every sys_* stub).
function(add_host_module name)
    add_library(${name} STATIC ${ARGN})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/runtime ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE -Wall -Wextra)
endfunction()

add_host_module(host_runtime
    ${PROJECT_SOURCE_DIR}/runtime/process.cpp
    ${PROJECT_SOURCE_DIR}/runtime/text.cpp
    ${PROJECT_SOURCE_DIR}/runtime/decimal.cpp
    ${PROJECT_SOURCE_DIR}/runtime/output.cpp)
