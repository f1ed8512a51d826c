# Fuzz targets (libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer)
# are built with clang, whatever compiler the rest of the project uses, and
# each runs for a bounded time as a test.
#
# add_fuzz_target(name SECONDS n SOURCES files... [INCLUDES dirs...] [SEEDS files...])
#
# SEEDS start the corpus: inputs the project itself holds (its example job
# files, a state file, channel records), so that the first runs already
# reach past the readers' first checks.

find_program(FUZZ_CLANGXX NAMES clang++ clang++-14)
# A target is one clang command over its sources, so it names the headers it
# may include itself: every header of the native parts and of the tests.
file(GLOB_RECURSE FUZZ_HEADERS CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/abi/*.h ${PROJECT_SOURCE_DIR}/abi/*.def ${PROJECT_SOURCE_DIR}/runtime/*.h
     ${PROJECT_SOURCE_DIR}/init/*.h ${PROJECT_SOURCE_DIR}/supervisor/*.h ${PROJECT_SOURCE_DIR}/tests/*.h)
set(FUZZ_SECONDS_DEFAULT 20 CACHE STRING "seconds each fuzz target runs as a test")

function(add_fuzz_target name)
    cmake_parse_arguments(FUZZ "" "SECONDS" "SOURCES;INCLUDES;SEEDS" ${ARGN})
    if(NOT FUZZ_CLANGXX)
        message(WARNING "clang++ not found: fuzz target ${name} is not built")
        return()
    endif()
    if(NOT FUZZ_SECONDS)
        set(FUZZ_SECONDS ${FUZZ_SECONDS_DEFAULT})
    endif()
    set(output ${CMAKE_BINARY_DIR}/fuzz/${name})
    set(sources)
    foreach(source IN LISTS FUZZ_SOURCES)
        get_filename_component(absolute ${source} ABSOLUTE)
        list(APPEND sources ${absolute})
    endforeach()
    set(includes -I${PROJECT_SOURCE_DIR} -I${PROJECT_SOURCE_DIR}/runtime)
    foreach(dir IN LISTS FUZZ_INCLUDES)
        list(APPEND includes -I${dir})
    endforeach()
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fuzz
        COMMAND ${FUZZ_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
                -fno-sanitize-recover=all ${includes} ${sources} -o ${output}
        DEPENDS ${sources} ${FUZZ_HEADERS}
        COMMENT "fuzz target ${name}"
        VERBATIM)
    add_custom_target(${name} ALL DEPENDS ${output})
    set(corpus ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus)
    add_test(NAME fuzz.${name}
             COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                     ${output} -max_total_time=${FUZZ_SECONDS} -timeout=10 ${corpus})
    set_tests_properties(fuzz.${name} PROPERTIES FIXTURES_REQUIRED fuzz.${name}.corpus)
    set(seeds)
    foreach(seed IN LISTS FUZZ_SEEDS)
        get_filename_component(absolute ${seed} ABSOLUTE)
        list(APPEND seeds ${absolute})
    endforeach()
    if(seeds)
        add_test(NAME fuzz.${name}.corpus
                 COMMAND sh -c "mkdir -p \"$0\" && cp \"$@\" \"$0\"" ${corpus} ${seeds})
    else()
        add_test(NAME fuzz.${name}.corpus COMMAND ${CMAKE_COMMAND} -E make_directory ${corpus})
    endif()
    set_tests_properties(fuzz.${name}.corpus PROPERTIES FIXTURES_SETUP fuzz.${name}.corpus)
endfunction()
